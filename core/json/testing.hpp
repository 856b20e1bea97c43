#pragma once
// Test helpers for record forms: read one input through both sources and
// compare, and round trips through both renderings. Included by tests only.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "core/json/writer.hpp"

namespace kelvarn::core::json::testing {

// Reads `input` as T from JSON text and, after parsing it as the JSON-RPC side
// does, from a JSON value. Each result is "ok:" and the value written back as
// JSON text, or the reader's error message.
template <class T, class C = Auto>
std::pair<std::string, std::string> read_both(std::string_view input, C codec = {}) {
  std::string text_result, value_result;
  auto t = read_json_text<T>(input, codec);
  text_result = t ? "ok:" + write_json_text(*t, codec) : t.error().message;
  ReadError perr;
  auto parsed = parse_json(input, perr);
  if (!parsed) {
    value_result = "parse:" + perr.message;
  } else {
    auto v = read_json_value<T>(*parsed, codec);
    value_result = v ? "ok:" + write_json_text(*v, codec) : v.error().message;
  }
  return {text_result, value_result};
}

// One input and what each source makes of it. In `text`, "@END" stands for the
// position suffix of the input's last character (a one-line input).
struct FormCase {
  std::string input;
  std::string text;
  std::string value;
};

template <class T, class C = Auto>
void expect_cases(const std::vector<FormCase>& cases, C codec = {}) {
  for (const auto& c : cases) {
    std::string text = c.text;
    if (const auto at = text.find("@END"); at != std::string::npos) {
      text.replace(at, 4, " at line 1 column " + std::to_string(c.input.size()));
    }
    auto [t, v] = read_both<T>(c.input, codec);
    EXPECT_EQ(t, text) << "text: " << c.input;
    EXPECT_EQ(v, c.value) << "value: " << c.input;
  }
}

// Write, read, write in both renderings; the value rendering goes through JSON
// text and the JSON-RPC parser, as it does on the wire.
template <class T>
void expect_round_trip(const T& v) {
  const std::string text = write_json_text(v);
  auto from_text = read_json_text<T>(text);
  ASSERT_TRUE(from_text) << from_text.error().message << " in " << text;
  EXPECT_TRUE(*from_text == v) << text;
  EXPECT_EQ(write_json_text(*from_text), text);

  const nlohmann::json value = write_json_value(v);
  ReadError perr;
  auto parsed = parse_json(dump(value), perr);
  ASSERT_TRUE(parsed) << perr.message;
  auto from_value = read_json_value<T>(*parsed);
  ASSERT_TRUE(from_value) << from_value.error().message << " in " << dump(value);
  EXPECT_TRUE(*from_value == v) << dump(value);
  EXPECT_EQ(dump(write_json_value(*from_value)), dump(value));
}

// The keys of a JSON text object in the order the text holds them.
inline std::vector<std::string> text_keys(std::string_view text) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : nlohmann::ordered_json::parse(text).items()) keys.push_back(k);
  return keys;
}

}  // namespace kelvarn::core::json::testing
