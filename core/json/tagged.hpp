#pragma once
// Internally tagged enumerations: the variant's name stands under a tag key
// inside the object, beside the variant's own fields ({"type":"X","a":1}), or
// first in the array form (["X",1]).
//
// Reading runs in two phases. The tag phase reads the whole value, finds the
// tag and sets every other member (or element) aside as it was read: in text
// order, repeated keys kept. The variant phase then reads what was set aside
// as the named variant's fields. Because the variant phase starts only once
// the value has been consumed, its errors carry the position the enclosing
// reader has reached, not that of the member at fault.
//
// Members set aside are read back through ContentSource, whose one rule of
// its own is that an array with elements left over fails with "invalid
// length {all}, expected {read} elements in sequence", in both renderings.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/record.hpp"

namespace kelvarn::core::json {

// A JSON value set aside as read: object members keep their order and any
// repeated key.
struct Content {
  JsonKind kind = JsonKind::Null;
  bool boolean = false;
  Number number;
  std::string text;
  std::vector<std::string> keys;  // objects: member keys, parallel to `items`
  std::vector<Content> items;     // arrays: the elements; objects: the member values
};

// Reads the next value of a source into `out`, consuming it.
template <class S>
bool read_content(S& s, Content& out) {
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
  return false;
}

// A source over set-aside content: no positions, members in the order kept.
// It offers what records, lists, maps, numbers, strings and hashes need;
// externally tagged enumerations and raw JSON values are not read from it.
class ContentSource : public FirstError {
 public:
  static constexpr bool is_text = false;

  explicit ContentSource(const Content& root) : cur_(&root) {}

  bool fail(std::string message);
  bool fail_at_next(std::string message) { return fail(std::move(message)); }

  bool peek(JsonKind& kind) {
    kind = cur_->kind;
    return true;
  }
  bool read_null() { return true; }
  bool read_bool(bool& v);
  bool read_number(Number& n);
  bool read_str(std::string_view& out);
  bool unexpected(Unexpected& u);

  bool begin_object();
  Next next_key(std::string_view& key);
  bool begin_array();
  Next next_element();
  bool finish_array();
  bool skip_value() { return true; }
  bool finish() { return true; }

 private:
  struct Frame {
    const Content* node;
    std::size_t next;
  };

  const Content* cur_;
  std::vector<Frame> stack_;
};

Unexpected describe_content(const Content& c);

// Specialise Tagged<T> with `name` (the enumeration's name), `tag` (the tag
// key) and `variants` (an array of variant names in declaration order). T is a
// struct whose member `value` is a std::variant whose alternatives follow
// `variants`; each alternative declares its fields with a Record.
template <class T>
struct Tagged;

template <class T>
concept HasTagged = requires {
  Tagged<T>::tag;
};

template <class T, class F>
void with_tagged_index(std::size_t idx, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((idx == I ? (f(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
  }
  (std::make_index_sequence<Tagged<T>::variants.size()>{});
}

// The tag's value: a variant's name as a string, nothing else.
template <class T, class S>
bool read_tag(S& s, std::size_t& idx) {
  JsonKind k;
  if (!s.peek(k)) return false;
  if (k != JsonKind::String) return fail_invalid_type(s, "variant identifier");
  std::string_view name;
  if (!s.read_str(name)) return false;
  constexpr const auto& names = Tagged<T>::variants;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      idx = i;
      return true;
    }
  }
  return s.fail(msg_unknown_variant(name, names));
}

template <class T, class S>
bool read_tagged(S& s, T& out) {
  constexpr std::string_view tag = Tagged<T>::tag;
  JsonKind k;
  if (!s.peek(k)) return false;
  Content rest;
  std::size_t idx = 0;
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
        if (tagged) return s.fail(msg_duplicate_field(tag));
        if (!read_tag<T>(s, idx)) return false;
        tagged = true;
        continue;
      }
      rest.keys.emplace_back(key);
      rest.items.emplace_back();
      if (!read_content(s, rest.items.back())) return false;
    }
    if (!tagged) return s.fail(msg_missing_field(tag));
  } else if (k == JsonKind::Array) {
    if (!s.begin_array()) return false;
    rest.kind = JsonKind::Array;
    const Next first = s.next_element();
    if (first == Next::Fail) return false;
    if (first == Next::End) return s.fail(msg_missing_field(tag));
    if (!read_tag<T>(s, idx)) return false;
    while (true) {
      const Next nx = s.next_element();
      if (nx == Next::End) break;
      if (nx == Next::Fail) return false;
      rest.items.emplace_back();
      if (!read_content(s, rest.items.back())) return false;
    }
  } else {
    return fail_invalid_type(s,
                             std::string("internally tagged enum ") + std::string(Tagged<T>::name));
  }

  ContentSource content(rest);
  bool ok = false;
  with_tagged_index<T>(idx, [&](auto i) {
    constexpr std::size_t I = decltype(i)::value;
    using Alt = std::variant_alternative_t<I, decltype(out.value)>;
    auto& alt = out.value.template emplace<I>();
    if (rest.kind == JsonKind::Object) {
      ok = read_fields_object<Alt>(content, alt);
    } else {
      ok = read_fields_array<Alt>(content, alt, Shape{Tagged<T>::variants[I], Tagged<T>::name});
    }
  });
  if (!ok) return s.fail(content.take_error().message);
  return true;
}

// The tag first, then the variant's fields in declaration order.
template <class W, class T>
void write_tagged(W& w, const T& v) {
  with_tagged_index<T>(v.value.index(), [&](auto i) {
    constexpr std::size_t I = decltype(i)::value;
    using Alt = std::variant_alternative_t<I, decltype(v.value)>;
    const Alt& alt = std::get<I>(v.value);
    w.begin_object();
    w.key(Tagged<T>::tag);
    w.string(Tagged<T>::variants[I]);
    for_each_field<Alt>([&](auto, const auto& f) { write_field(w, f, alt.*(f.member)); });
    w.end_object();
  });
}

template <HasTagged T>
struct ValueCodec<T> {
  template <class S>
  static bool read(S& s, T& v) {
    return read_tagged(s, v);
  }
  template <class W>
  static void write(W& w, const T& v) {
    write_tagged(w, v);
  }
};

}  // namespace kelvarn::core::json
