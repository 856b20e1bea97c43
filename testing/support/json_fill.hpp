#pragma once
// A JSON value of a test written as text, in which `$1` … `$9` stand for
// values given beside it. Header-only and free of the service's code, so that
// the end-to-end tests' independent clients use it too. Its namespace is not
// kelvarn::testing, which would hide gtest's ::testing from code in kelvarn::.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kelvarn::json_fill {

// `text` with each `$N` replaced by `dump(values[N - 1])`, parsed as `Json`.
// A text that does not parse fails the test and gives null.
template <class Json, class Dump>
Json parse(std::string_view text, std::initializer_list<Json> values, Dump dump) {
  std::string filled;
  filled.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t n = i + 1 < text.size() ? static_cast<std::size_t>(text[i + 1] - '1') : 9;
    if (text[i] == '$' && n < values.size()) {
      filled += dump(values.begin()[n]);
      ++i;
    } else {
      filled += text[i];
    }
  }
  Json value = Json::parse(filled, nullptr, false);
  if (value.is_discarded()) {
    ADD_FAILURE() << "not JSON: " << filled;
    return nullptr;
  }
  return value;
}

}  // namespace kelvarn::json_fill
