/*
 * Sets JSON values aside from any Source into Content trees, runs the tag phase of internally
 * tagged enumerations, and reads the set-aside content back through ContentSource. read_tag_phase
 * consumes the whole object or array from the enclosing source, handing every non-tag member to
 * read_content, which copies it into `rest`. ContentSource walks a Content tree with a stack of
 * frames, each a node and the index of its next item. begin_object and begin_array push a frame;
 * next_key and next_element pop it once the items run out; finish_array and close_enum_object pop
 * it directly.
 */
#include "core/json/tagged.hpp"

#include "core/json/record.hpp"

#include <fmt/format.h>

namespace kelvarn::core::json {

// Only the kind and, for scalars, the value go into the description; container contents are not
// looked at.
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
  // Reached only for a kind outside the six enumerators.
  return Unexpected::null();
}

// Recursion follows the nesting of the value. Each element or member slot is appended before it is
// read into, so items.back() is always the slot being filled. Strings and keys are copied because
// a string view from the source stays valid only until its next read.
bool read_content(Source& s, Content& out) {
  JsonKind k;
  if (!s.peek(k)) return false;
  out.kind = k;
  switch (k) {
    case JsonKind::Null:
      return s.read_null();
    case JsonKind::Bool:
      return s.read_bool(out.boolean);
    case JsonKind::Number:
      return s.read_number(out.number);
    case JsonKind::String: {
      std::string_view v;
      if (!s.read_str(v)) return false;
      out.text.assign(v);
      return true;
    }
    case JsonKind::Array: {
      if (!s.begin_array()) return false;
      while (true) {
        const Next nx = s.next_element();
        if (nx == Next::End) return true;
        if (nx == Next::Fail) return false;
        out.items.emplace_back();
        if (!read_content(s, out.items.back())) return false;
      }
    }
    case JsonKind::Object: {
      if (!s.begin_object()) return false;
      std::string_view key;
      while (true) {
        const Next nx = s.next_key(key);
        if (nx == Next::End) return true;
        if (nx == Next::Fail) return false;
        out.keys.emplace_back(key);
        out.items.emplace_back();
        if (!read_content(s, out.items.back())) return false;
      }
    }
  }
  // Reached only for a kind outside the six enumerators.
  return false;
}

namespace {

// The tag's value: a variant's name as a string, nothing else.
bool read_tag(Source& s, std::span<const std::string_view> variants, std::size_t& idx) {
  JsonKind k;
  if (!s.peek(k)) return false;
  if (k != JsonKind::String) return fail_invalid_type(s, "variant identifier");
  std::string_view name;
  if (!s.read_str(name)) return false;
  return find_variant(s, name, variants, idx);
}

}  // namespace

// The tag may stand anywhere among the members; the others keep text order around it. Example:
// {"a":1,"type":"X","b":2} sets idx to X's index and leaves keys ["a","b"] with items [1,2]. Array
// form: ["X",1,2] gives items [1,2]. Any other kind fails as an invalid type naming the
// enumeration.
bool read_tag_phase(Source& s, std::string_view tag, std::string_view name,
                    std::span<const std::string_view> variants, std::size_t& idx, Content& rest) {
  JsonKind k;
  if (!s.peek(k)) return false;
  if (k == JsonKind::Object) {
    if (!s.begin_object()) return false;
    rest.kind = JsonKind::Object;
    bool tagged = false;
    std::string_view key;
    while (true) {
      const Next nx = s.next_key(key);
      if (nx == Next::End) break;
      if (nx == Next::Fail) return false;
      if (key == tag) {
        // A second tag key fails even if it names the same variant. A value source has already
        // collapsed repeated keys, so only JSON text can reach this.
        if (tagged) return s.fail(msg_duplicate_field(tag));
        if (!read_tag(s, variants, idx)) return false;
        tagged = true;
        continue;
      }
      rest.keys.emplace_back(key);
      rest.items.emplace_back();
      if (!read_content(s, rest.items.back())) return false;
    }
    // A missing tag is noticed only after the whole object has been consumed and set aside.
    if (!tagged) return s.fail(msg_missing_field(tag));
    return true;
  }
  if (k == JsonKind::Array) {
    if (!s.begin_array()) return false;
    rest.kind = JsonKind::Array;
    const Next first = s.next_element();
    if (first == Next::Fail) return false;
    // An empty array has no first element to serve as the tag.
    if (first == Next::End) return s.fail(msg_missing_field(tag));
    if (!read_tag(s, variants, idx)) return false;
    while (true) {
      const Next nx = s.next_element();
      if (nx == Next::End) return true;
      if (nx == Next::Fail) return false;
      rest.items.emplace_back();
      if (!read_content(s, rest.items.back())) return false;
    }
  }
  return fail_invalid_type(s, fmt::format("internally tagged enum {}", name));
}

// Pops the frame begin_object pushed, leaving any members not reached unread; single_member
// reports the member count beforehand.
bool ContentSource::close_enum_object() {
  stack_.pop_back();
  return true;
}

// There are no positions to add; keep records the message only if no earlier failure is held.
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
  // Reading starts at item 0; cur_ stays on the container until next_key moves it onto a member.
  stack_.push_back(Frame{cur_, 0});
  return true;
}

// When every member has been read, the frame is popped so that the enclosing container's frame
// resumes. The key view points into the node's keys and lives as long as the Content does.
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

// Example: a three-element array read for two fails with length 3, expected "2 elements in
// sequence"; after one element the text says "1 element".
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
