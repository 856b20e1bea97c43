#pragma once
// The two sources that record readers pull from: JSON text (keys in text
// order, positions, duplicate keys visible) and a dynamic JSON value (keys
// sorted, no positions, a repeated key already collapsed to its last value).
// Both offer the same calls, so every record reader is written once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/errors.hpp"

namespace kelvarn::core::json {

// Outcome of stepping through an object or array.
enum class Next : std::uint8_t { Item, End, Fail };

// Nesting budget of one read: at most 127 levels of objects and arrays.
inline constexpr int kNestingBudget = 128;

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

class TextSource : public FirstError {
 public:
  static constexpr bool is_text = true;

  explicit TextSource(std::string_view input) : in_(input) {}

  // Records the error at the last consumed character; always returns false.
  bool fail(std::string message);
  // Records the error at the next character; always returns false.
  bool fail_at_next(std::string message);

  // Kind of the next value (whitespace skipped). Fails on end of input or a
  // character that starts no value.
  bool peek(JsonKind& kind);
  bool read_null();
  bool read_bool(bool& v);
  bool read_number(Number& n);
  // The view stays valid until the next read.
  bool read_str(std::string_view& out);
  // Describes the next value for an error text; scalars are consumed.
  bool unexpected(Unexpected& u);

  bool begin_object();
  Next next_key(std::string_view& key);
  // After the single member of an enumeration object: the object must close.
  bool close_enum_object();
  bool begin_array();
  Next next_element();
  // After a fixed number of elements: the array must end here.
  bool finish_array();
  bool skip_value();
  // After the top-level value: only whitespace may follow.
  bool finish();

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

class ValueSource : public FirstError {
 public:
  static constexpr bool is_text = false;

  explicit ValueSource(const nlohmann::json& root) : cur_(&root) {}

  bool fail(std::string message);
  bool fail_at_next(std::string message) { return fail(std::move(message)); }

  bool peek(JsonKind& kind);
  bool read_null() { return true; }
  bool read_bool(bool& v);
  bool read_number(Number& n);
  bool read_str(std::string_view& out);
  bool unexpected(Unexpected& u);

  bool begin_object();
  Next next_key(std::string_view& key);
  bool close_enum_object();
  bool begin_array();
  Next next_element();
  bool finish_array();
  bool skip_value() { return true; }
  bool finish() { return true; }

  // The value about to be read.
  const nlohmann::json& current() const { return *cur_; }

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
template <class S>
bool read_any(S& s, nlohmann::json& out);

// Parses JSON text into a dynamic value under the reader's rules: nesting
// budget, UTF-8 checked, "-0" as a float, non-negative integers unsigned,
// a repeated key keeps its last value, nothing but whitespace after the value.
std::optional<nlohmann::json> parse_json(std::string_view text, ReadError& error);

}  // namespace kelvarn::core::json
