#include "core/json/tagged.hpp"

#include <fmt/format.h>

namespace kelvarn::core::json {

Unexpected describe_content(const Content& c) {
  switch (c.kind) {
    case JsonKind::Null:
      return Unexpected::null();
    case JsonKind::Bool:
      return Unexpected::boolean(c.boolean);
    case JsonKind::Number:
      return Unexpected::number(c.number);
    case JsonKind::String:
      return Unexpected::string(c.text);
    case JsonKind::Array:
      return Unexpected::seq();
    case JsonKind::Object:
      return Unexpected::map();
  }
  return Unexpected::null();
}

bool ContentSource::fail(std::string message) { return keep(std::move(message)); }

bool ContentSource::read_bool(bool& v) {
  if (cur_->kind != JsonKind::Bool)
    return fail(msg_invalid_type(describe_content(*cur_), "a boolean"));
  v = cur_->boolean;
  return true;
}

bool ContentSource::read_number(Number& n) {
  if (cur_->kind != JsonKind::Number)
    return fail(msg_invalid_type(describe_content(*cur_), "a number"));
  n = cur_->number;
  return true;
}

bool ContentSource::read_str(std::string_view& out) {
  if (cur_->kind != JsonKind::String)
    return fail(msg_invalid_type(describe_content(*cur_), "a string"));
  out = cur_->text;
  return true;
}

bool ContentSource::unexpected(Unexpected& u) {
  u = describe_content(*cur_);
  return true;
}

bool ContentSource::begin_object() {
  if (cur_->kind != JsonKind::Object)
    return fail(msg_invalid_type(describe_content(*cur_), "a map"));
  stack_.push_back(Frame{cur_, 0});
  return true;
}

Next ContentSource::next_key(std::string_view& key) {
  Frame& f = stack_.back();
  if (f.next == f.node->items.size()) {
    stack_.pop_back();
    return Next::End;
  }
  key = f.node->keys[f.next];
  cur_ = &f.node->items[f.next];
  ++f.next;
  return Next::Item;
}

bool ContentSource::begin_array() {
  if (cur_->kind != JsonKind::Array) {
    return fail(msg_invalid_type(describe_content(*cur_), "a sequence"));
  }
  stack_.push_back(Frame{cur_, 0});
  return true;
}

Next ContentSource::next_element() {
  Frame& f = stack_.back();
  if (f.next == f.node->items.size()) {
    stack_.pop_back();
    return Next::End;
  }
  cur_ = &f.node->items[f.next];
  ++f.next;
  return Next::Item;
}

bool ContentSource::finish_array() {
  const Frame& f = stack_.back();
  if (f.next != f.node->items.size()) {
    return fail(
        msg_invalid_length(f.node->items.size(), fmt::format("{} element{} in sequence", f.next,
                                                             f.next == 1 ? "" : "s")));
  }
  stack_.pop_back();
  return true;
}

}  // namespace kelvarn::core::json
