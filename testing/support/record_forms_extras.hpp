#pragma once
// Test support beside record_forms.hpp: positions at the end of an input,
// round trips of a built value through both renderings, and the key order of
// written objects. Included by tests only.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "testing/support/record_forms.hpp"

namespace kelvarn::testing {

// In a case's text expectation, "@END" stands for the position of the input's
// last character (a one-line input): where errors found after a whole value
// has been read are reported.
inline std::vector<FormCase> with_end_positions(std::vector<FormCase> cases) {
  for (auto& c : cases) {
    if (const auto at = c.text.find("@END"); at != std::string::npos) {
      c.text.replace(at, 4, " at line 1 column " + std::to_string(c.input.size()));
    }
  }
  return cases;
}

// Write, read, write in both renderings. The value rendering goes through JSON
// text and the JSON-RPC parser, as it does on the wire; the sorted text must
// equal it.
template <class T>
void expect_round_trip(const T& v) {
  const std::string text = core::json::write_json_text(v);
  auto from_text = core::json::read_json_text<T>(text);
  ASSERT_TRUE(from_text) << from_text.error().message << " in " << text;
  EXPECT_TRUE(*from_text == v) << text;
  EXPECT_EQ(core::json::write_json_text(*from_text), text);

  const std::string value_text = core::json::dump(core::json::write_json_value(v));
  EXPECT_EQ(sorted_text_mismatch(v), "");
  core::json::ReadError perr;
  auto parsed = core::json::parse_json(value_text, perr);
  ASSERT_TRUE(parsed) << perr.message;
  auto from_value = core::json::read_json_value<T>(*parsed);
  ASSERT_TRUE(from_value) << from_value.error().message << " in " << value_text;
  EXPECT_TRUE(*from_value == v) << value_text;
  EXPECT_EQ(core::json::dump(core::json::write_json_value(*from_value)), value_text);
}

// The keys of a JSON text object in the order the text holds them; empty
// when the text is not an object.
inline std::vector<std::string> text_keys(std::string_view text) {
  core::json::TextSource src(text);
  std::vector<std::string> keys;
  if (!src.begin_object()) return keys;
  std::string_view key;
  while (src.next_key(key) == core::json::Next::Item) {
    keys.emplace_back(key);
    if (!src.skip_value()) break;
  }
  return keys;
}

}  // namespace kelvarn::testing
