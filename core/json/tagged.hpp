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
// The generic reader and writer are in record_impl.hpp.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/source.hpp"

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
bool read_content(Source& s, Content& out);

// A source over set-aside content: no positions, members in the order kept.
class ContentSource final : public Source {
 public:
  explicit ContentSource(const Content& root) : Source(false), cur_(&root) {}

  bool fail(std::string message) override;
  bool fail_at_next(std::string message) override { return fail(std::move(message)); }

  bool peek(JsonKind& kind) override {
    kind = cur_->kind;
    return true;
  }
  bool read_null() override { return true; }
  bool read_bool(bool& v) override;
  bool read_number(Number& n) override;
  bool read_str(std::string_view& out) override;
  bool unexpected(Unexpected& u) override;

  bool begin_object() override;
  Next next_key(std::string_view& key) override;
  bool single_member() const override { return cur_->items.size() == 1; }
  bool close_enum_object() override;
  bool begin_array() override;
  Next next_element() override;
  bool finish_array() override;
  bool skip_value() override { return true; }
  bool finish() override { return true; }

 private:
  struct Frame {
    const Content* node;
    std::size_t next;
  };

  const Content* cur_;
  std::vector<Frame> stack_;
};

Unexpected describe_content(const Content& c);

// The tag phase of an internally tagged enumeration named `name`: reads the
// whole value, finds the tag key `tag` (or the first element of the array
// form), whose value must be one of `variants`, and sets every other member
// or element aside in `rest`.
bool read_tag_phase(Source& s, std::string_view tag, std::string_view name,
                    std::span<const std::string_view> variants, std::size_t& idx, Content& rest);

}  // namespace kelvarn::core::json
