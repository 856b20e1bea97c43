#pragma once
// The sources that record readers pull from: JSON text (keys in text order,
// positions, duplicate keys visible) and a dynamic JSON value (keys sorted, no
// positions, a repeated key already collapsed to its last value). Both offer
// the same calls behind one interface, so every record reader is written and
// compiled once.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/errors.hpp"
#include "core/json/nlohmann.hpp"

namespace kelvarn::core::json {

// Outcome of stepping through an object or array.
enum class Next : std::uint8_t { Item, End, Fail };

// Nesting budget of one read: at most 127 levels of objects and arrays.
inline constexpr int kNestingBudget = 128;
// Nesting depth that the sources make room for up front: requests rarely go
// deeper, so reading one grows no stack.
inline constexpr std::size_t kReservedDepth = 8;

// The first failure of a read; every source keeps one. Later failures of
// the same read are dropped.
class FirstError {
 public:
  bool failed() const { return error_.has_value(); }
  const ReadError& error() const { return *error_; }
  ReadError take_error() { return std::move(*error_); }

 protected:
  // Keeps `message` unless a failure is kept already; always returns false.
  bool keep(std::string message) {
    if (!error_) error_ = ReadError{std::move(message)};
    return false;
  }

 private:
  std::optional<ReadError> error_;
};

// The pull interface every record reader is written against, once: JSON
// text, a dynamic JSON value, and content set aside by the tagged reader
// implement it. Calls after a failure keep the first failure.
class Source : public FirstError {
 public:
  virtual ~Source() = default;

  // True for JSON text: positions in errors, array forms of struct variants,
  // keys in text order with repeats visible.
  bool is_text() const { return text_; }

  // Records the error at the last consumed character; always returns false.
  virtual bool fail(std::string message) = 0;
  // Records the error at the next character; always returns false.
  virtual bool fail_at_next(std::string message) = 0;

  // Kind of the next value. Fails on end of input or a character that
  // starts no value.
  virtual bool peek(JsonKind& kind) = 0;
  virtual bool read_null() = 0;
  virtual bool read_bool(bool& v) = 0;
  virtual bool read_number(Number& n) = 0;
  // The view stays valid until the next read.
  virtual bool read_str(std::string_view& out) = 0;
  // Describes the next value for an error text; scalars are consumed.
  virtual bool unexpected(Unexpected& u) = 0;
  // Reads any JSON value whole.
  virtual bool read_value(nlohmann::json& out);

  virtual bool begin_object() = 0;
  virtual Next next_key(std::string_view& key) = 0;
  // Whether the object about to be read has exactly one member (sources
  // that hold the whole value know before reading it; JSON text does not).
  virtual bool single_member() const { return true; }
  // After the single member of an enumeration object: the object must close.
  virtual bool close_enum_object() = 0;
  virtual bool begin_array() = 0;
  virtual Next next_element() = 0;
  // After a fixed number of elements: the array must end here.
  virtual bool finish_array() = 0;
  // Reads at once an array of exactly out.size() integers 0..255 written
  // plainly: no white space, signs, fractions, exponents or leading zeros.
  // False, with nothing read and no error, for anything else, which the
  // element-by-element reading then reads or refuses as it always does.
  virtual bool read_plain_bytes(std::span<std::uint8_t>) { return false; }
  virtual bool skip_value() = 0;
  // After the top-level value: only whitespace may follow.
  virtual bool finish() = 0;

 protected:
  explicit Source(bool text) : text_(text) {}

 private:
  bool text_;
};

class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view input) : Source(true), in_(input) {
    first_.reserve(kReservedDepth);
  }

  bool fail(std::string message) override;
  bool fail_at_next(std::string message) override;

  bool peek(JsonKind& kind) override;
  bool read_null() override;
  bool read_bool(bool& v) override;
  bool read_number(Number& n) override;
  bool read_str(std::string_view& out) override;
  bool unexpected(Unexpected& u) override;

  bool begin_object() override;
  Next next_key(std::string_view& key) override;
  bool close_enum_object() override;
  bool begin_array() override;
  Next next_element() override;
  bool finish_array() override;
  bool read_plain_bytes(std::span<std::uint8_t> out) override;
  bool skip_value() override;
  bool finish() override;

  // Offset of the next unread character.
  std::size_t position() const { return pos_; }

 private:
  void skip_ws();
  bool at_end() const { return pos_ >= in_.size(); }
  bool enter();
  void leave();
  bool parse_string(std::string_view& out);
  bool parse_escape(std::string& buf);
  bool parse_number(Number& n);
  std::string position_suffix(std::size_t upto) const;

  std::string_view in_;
  std::size_t pos_ = 0;
  int budget_ = kNestingBudget;
  std::vector<std::uint8_t> first_;  // per open container: no member read yet
  std::string scratch_;
};

class ValueSource final : public Source {
 public:
  explicit ValueSource(const nlohmann::json& root) : Source(false), cur_(&root) {
    stack_.reserve(kReservedDepth);
  }

  bool fail(std::string message) override;
  bool fail_at_next(std::string message) override { return fail(std::move(message)); }

  bool peek(JsonKind& kind) override;
  bool read_null() override { return true; }
  bool read_bool(bool& v) override;
  bool read_number(Number& n) override;
  bool read_str(std::string_view& out) override;
  bool unexpected(Unexpected& u) override;
  bool read_value(nlohmann::json& out) override {
    out = *cur_;
    return true;
  }

  bool begin_object() override;
  Next next_key(std::string_view& key) override;
  bool single_member() const override { return cur_->size() == 1; }
  bool close_enum_object() override;
  bool begin_array() override;
  Next next_element() override;
  bool finish_array() override;
  bool skip_value() override { return true; }
  bool finish() override { return true; }

 private:
  struct Frame {
    const nlohmann::json* node;
    nlohmann::json::const_iterator it;
  };
  bool enter();

  const nlohmann::json* cur_;
  std::vector<Frame> stack_;
};

JsonKind kind_of(const nlohmann::json& v);
Unexpected describe_value(const nlohmann::json& v);

// Reads any JSON value from a source (used for fields that hold raw JSON).
inline bool read_any(Source& s, nlohmann::json& out) {
  return s.read_value(out);
}

// Parses JSON text into a dynamic value under the reader's rules: nesting
// budget, UTF-8 checked, "-0" as a float, non-negative integers unsigned,
// a repeated key keeps its last value, nothing but whitespace after the value.
std::optional<nlohmann::json> parse_json(std::string_view text, ReadError& error);

// About how many bytes parse_json's value of `text` takes, beyond the text
// itself: a count of its values, objects, arrays, members and strings,
// each at what the value spends on it. Does not check the text. A text of
// empty objects ("[{},{},...]") parses to some thirty times its size.
std::size_t parsed_size_estimate(std::string_view text);

// The members of a JSON array text, checked under parse_json's rules without
// building any value: `count` members in all, the first `keep` of them as
// their own texts (each parses alone to the value it has in the array).
struct ArrayMembers {
  std::vector<std::string_view> members;
  std::size_t count = 0;
};
std::optional<ArrayMembers> split_json_array(std::string_view text, std::size_t keep,
                                             ReadError& error);

}  // namespace kelvarn::core::json
