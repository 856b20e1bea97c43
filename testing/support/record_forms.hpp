#pragma once
// Test support: runs one input through both readers and compares what each
// gives, so a record's table of cases covers both renderings at once. Every
// value read is also written as sorted text, which must equal the dumped
// value rendering byte for byte.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/values/hash.hpp"

namespace kelvarn::testing {

// The written forms of a hash holding the bytes 0, 1, ..., 31: as 64 hex
// digits, and as an array of numbers (counting_array(n, first) counts n
// numbers from `first`).
inline const std::string kCountingHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline std::string counting_array(int n, int first = 0) {
  std::string s = "[";
  for (int b = 0; b < n; ++b) s += (b ? "," : "") + std::to_string(first + b);
  return s + "]";
}
inline const std::string kCountingArray = counting_array(32);
// The hash holding the bytes start, start + 1, ...
inline core::Hash32 counting_hash(std::uint8_t start) {
  core::Hash32 h;
  for (std::size_t k = 0; k < h.size(); ++k) h[k] = static_cast<std::uint8_t>(start + k);
  return h;
}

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
