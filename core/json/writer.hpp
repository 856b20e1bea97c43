#pragma once
// The two renderings that record writers produce: JSON text with members in
// declaration order (binary RPC), and a dynamic JSON value whose objects sort
// their keys (JSON-RPC). Both offer the same calls, so every record writer is
// written once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvarn::core::json {

class TextWriter {
 public:
  static constexpr bool is_text = true;

  explicit TextWriter(std::string& out) : out_(out) {}

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();
  void null();
  void boolean(bool v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void string(std::string_view v);
  void value(const nlohmann::json& v);

 private:
  void before_value();

  std::string& out_;
  std::vector<std::uint8_t> first_;  // per open container
  bool after_key_ = false;
};

class ValueWriter {
 public:
  static constexpr bool is_text = false;

  void begin_object() { open(nlohmann::json::object()); }
  void key(std::string_view k) { key_.assign(k); }
  void end_object() { stack_.pop_back(); }
  void begin_array() { open(nlohmann::json::array()); }
  void end_array() { stack_.pop_back(); }
  void null() { put(nullptr); }
  void boolean(bool v) { put(v); }
  void u64(std::uint64_t v) { put(v); }
  void i64(std::int64_t v) { put(v); }
  void f64(double v) { put(v); }
  void string(std::string_view v) { put(std::string(v)); }
  void value(const nlohmann::json& v) { put(v); }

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

}  // namespace kelvarn::core::json
