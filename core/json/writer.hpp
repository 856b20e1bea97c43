#pragma once
// The renderings that record writers produce: JSON text with members in
// declaration order (binary RPC) or in byte order of their keys (JSON-RPC
// results), a dynamic JSON value whose objects sort their keys (JSON-RPC), and
// (core/canonical) the canonical MessagePack form.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/nlohmann.hpp"

namespace kelvarn::core::json {

// The interface every record writer is written against, once. A record is
// written as its fields in declaration order, a map as its pairs, a list as
// its elements; each rendering decides how (JSON text, a JSON value, the
// canonical MessagePack form). Counts are given up front for renderings that
// need them; JSON renderings ignore them.
class Writer {
 public:
  virtual ~Writer() = default;

  // True for binary renderings: byte strings and UUIDs are written as raw
  // bytes, records as arrays of their field values.
  bool binary() const { return binary_; }
  // True when every object must have its members in byte order of their keys:
  // records then write their fields by name. Maps are held in key order and
  // JSON values keep their own (sorted) order, so both are written as held.
  bool sorted_keys() const { return sorted_keys_; }

  // A record of `fields` written fields, each announced by field(name).
  virtual void begin_record(std::size_t fields) = 0;
  virtual void field(std::string_view name) = 0;
  virtual void end_record() = 0;
  // A map of `size` pairs, each announced by key(k).
  virtual void begin_map(std::size_t size) = 0;
  virtual void key(std::string_view k) = 0;
  virtual void end_map() = 0;
  virtual void begin_array(std::size_t size) = 0;
  virtual void end_array() = 0;

  virtual void null() = 0;
  virtual void boolean(bool v) = 0;
  virtual void u64(std::uint64_t v) = 0;
  virtual void i64(std::int64_t v) = 0;
  virtual void f64(double v) = 0;
  virtual void string(std::string_view v) = 0;
  // A byte string: JSON renderings write an array of integers 0..255.
  virtual void bytes(std::span<const std::uint8_t> b) = 0;
  // An array of integers 0..255 in every rendering (a hash's array form).
  virtual void byte_array(std::span<const std::uint8_t> b);
  // Any JSON value, written back unchanged.
  virtual void value(const nlohmann::json& v) = 0;

 protected:
  explicit Writer(bool binary, bool sorted_keys = false)
      : binary_(binary), sorted_keys_(sorted_keys) {}

 private:
  bool binary_;
  bool sorted_keys_;
};

// The two JSON renderings: records and maps are both objects.
class JsonWriter : public Writer {
 public:
  void begin_record(std::size_t) final { begin_map(0); }
  void field(std::string_view name) final { key(name); }
  void end_record() final { end_map(); }
  void bytes(std::span<const std::uint8_t> b) final { byte_array(b); }

 protected:
  explicit JsonWriter(bool sorted_keys) : Writer(false, sorted_keys) {}
};

enum class KeyOrder : bool {
  Declared,  // records in declaration order (the binary RPC)
  Sorted,    // every object in byte order of its keys (JSON-RPC results)
};

// No limit on the text that a TextWriter keeps.
inline constexpr std::size_t kNoTextLimit = std::numeric_limits<std::size_t>::max();

// JSON text, appended to `out`. With KeyOrder::Sorted the text is the same,
// byte for byte, as dump() of the ValueWriter's value, without building it.
//
// With a limit, once the text appended since the writer began is longer than
// `limit`, the writer keeps no more of it but goes on counting it: `out`
// holds at most the limit and one piece (a key, a scalar, a string, a JSON
// value) past where it began, and written() is the length of the whole text.
// What `out` holds past the limit is then not the text.
class TextWriter final : public JsonWriter {
 public:
  explicit TextWriter(std::string& out, KeyOrder order = KeyOrder::Declared,
                      std::size_t limit = kNoTextLimit)
      : JsonWriter(order == KeyOrder::Sorted),
        out_(out),
        start_(out.size()),
        end_(limit > kNoTextLimit - start_ ? kNoTextLimit : start_ + limit) {}

  // The length of the text appended since the writer began, kept or not.
  std::size_t written() const { return out_.size() - start_ + dropped_; }

  void begin_map(std::size_t size) override;
  void key(std::string_view k) override;
  void end_map() override;
  void begin_array(std::size_t size) override;
  void end_array() override;
  void null() override;
  void boolean(bool v) override;
  void u64(std::uint64_t v) override;
  void i64(std::int64_t v) override;
  void f64(double v) override;
  void string(std::string_view v) override;
  void byte_array(std::span<const std::uint8_t> b) override;
  void value(const nlohmann::json& v) override;

 private:
  void before_value();
  // After each piece: one compare while the text is within the limit.
  void kept() {
    if (out_.size() > end_) let_go();
  }
  void let_go();

  std::string& out_;
  std::size_t depth_ = 0;    // open containers
  const std::size_t start_;  // where the text began in `out_`
  const std::size_t end_;    // where the limit ends in `out_`
  std::size_t dropped_ = 0;  // bytes counted past the limit and not kept
};

// A dynamic JSON value whose objects sort their keys: JSON-RPC.
class ValueWriter final : public JsonWriter {
 public:
  ValueWriter() : JsonWriter(false) {}
  void begin_map(std::size_t) override { open(nlohmann::json::object()); }
  void key(std::string_view k) override { key_.assign(k); }
  void end_map() override { stack_.pop_back(); }
  void begin_array(std::size_t) override { open(nlohmann::json::array()); }
  void end_array() override { stack_.pop_back(); }
  void null() override { put(nullptr); }
  void boolean(bool v) override { put(v); }
  void u64(std::uint64_t v) override { put(v); }
  void i64(std::int64_t v) override { put(v); }
  void f64(double v) override { put(v); }
  void string(std::string_view v) override { put(std::string(v)); }
  void value(const nlohmann::json& v) override { put(v); }

  nlohmann::json take() { return std::move(root_); }

 private:
  nlohmann::json* put(nlohmann::json v);
  void open(nlohmann::json v) { stack_.push_back(put(std::move(v))); }

  nlohmann::json root_;
  std::vector<nlohmann::json*> stack_;
  std::string key_;
};

// Appends a JSON string literal with the standard escapes; characters outside
// ASCII are written as UTF-8.
void append_json_string(std::string& out, std::string_view s);

// JSON text of a dynamic value, members in the order the value holds them,
// floats in shortest round-trip form.
void append_json_text(std::string& out, const nlohmann::json& v);
void append_json_text(std::string& out, const nlohmann::ordered_json& v);
std::string dump(const nlohmann::json& v);
std::string dump(const nlohmann::ordered_json& v);

// The indented form of dump(): each element and member on a line of its own,
// two spaces deeper than its container, ": " after keys, "[]" and "{}" for
// empty containers, no line feed after the last bracket. Scalars are written
// as dump() writes them (20.0 stays 20.0).
std::string dump_indented(const nlohmann::json& v);

}  // namespace kelvarn::core::json
