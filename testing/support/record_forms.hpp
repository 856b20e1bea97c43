#pragma once
// Test support: runs one input through both readers and compares what each
// gives, so a record's table of cases covers both renderings at once. Every
// value read is also written as sorted text, which must equal the dumped
// value rendering byte for byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace kelvarn::testing {

struct FormCase {
  std::string input;
  // "ok:" followed by the JSON text written back, or the exact error text.
  // Errors from JSON text are compared without their position unless the
  // expectation itself holds " at line ".
  std::string text;
  // The same for the JSON value reader; empty means "same as text".
  std::string value = {};
};

inline std::string strip_position(const std::string& message) {
  const auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

// Empty when the sorted text of `v` equals the dumped value rendering;
// otherwise both, for the failure message.
template <class T, class C = core::json::Auto>
std::string sorted_text_mismatch(const T& v, C codec = {}) {
  std::string sorted = "[";  // appended after existing text, as a response is
  core::json::append_record_text_sorted(sorted, v, codec);
  std::string value = "[" + core::json::dump(core::json::write_json_value(v, codec));
  if (sorted == value) return {};
  return "sorted text " + sorted.substr(1) + " differs from value " + value.substr(1);
}

template <class T, class C = core::json::Auto>
std::string read_text_outcome(const std::string& input, bool keep_position, C codec = {}) {
  auto r = core::json::read_json_text<T>(input, codec);
  if (!r) return keep_position ? r.error().message : strip_position(r.error().message);
  if (auto diff = sorted_text_mismatch(*r, codec); !diff.empty()) return diff;
  std::string written = core::json::write_json_text(*r, codec);
  // The written text reads back to the same value.
  auto again = core::json::read_json_text<T>(written, codec);
  if (!again) return "reread failed: " + again.error().message;
  if (core::json::write_json_text(*again, codec) != written)
    return "round trip changed: " + written;
  return "ok:" + written;
}

template <class T, class C = core::json::Auto>
std::string read_value_outcome(const std::string& input, C codec = {}) {
  core::json::ReadError err;
  auto parsed = core::json::parse_json(input, err);
  if (!parsed) return "parse:" + strip_position(err.message);
  auto r = core::json::read_json_value<T>(*parsed, codec);
  if (!r) return r.error().message;
  if (auto diff = sorted_text_mismatch(*r, codec); !diff.empty()) return diff;
  // The value rendering reads back to the same value.
  auto again = core::json::read_json_value<T>(core::json::write_json_value(*r, codec), codec);
  if (!again) return "reread failed: " + again.error().message;
  return "ok:" + core::json::write_json_text(*again, codec);
}

template <class T, class C = core::json::Auto>
void check_cases(const std::vector<FormCase>& cases, C codec = {}) {
  for (const auto& c : cases) {
    const bool keep = c.text.find(" at line ") != std::string::npos;
    EXPECT_EQ(read_text_outcome<T>(c.input, keep, codec), c.text) << "text: " << c.input;
    const std::string& want = c.value.empty() ? c.text : c.value;
    EXPECT_EQ(read_value_outcome<T>(c.input, codec), strip_position(want)) << "value: " << c.input;
  }
}

}  // namespace kelvarn::testing
