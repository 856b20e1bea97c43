#include "testing/support/json_text.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

namespace kelvarn::testing {

nlohmann::json json_of(std::string_view text, std::initializer_list<nlohmann::json> values) {
  std::string filled;
  filled.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t n = i + 1 < text.size() ? static_cast<std::size_t>(text[i + 1] - '1') : 9;
    if (text[i] == '$' && n < values.size()) {
      filled += core::json::dump(values.begin()[n]);
      ++i;
    } else {
      filled += text[i];
    }
  }
  nlohmann::json value = nlohmann::json::parse(filled, nullptr, false);
  if (value.is_discarded()) {
    ADD_FAILURE() << "not JSON: " << filled;
    return nullptr;
  }
  return value;
}

std::string json_text(std::string_view text, std::initializer_list<nlohmann::json> values) {
  return core::json::dump(json_of(text, values));
}

std::vector<std::string> json_keys(std::string_view text) {
  const nlohmann::ordered_json value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) ADD_FAILURE() << "not JSON: " << text;
  std::vector<std::string> keys;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) keys.push_back(key);
  }
  return keys;
}

}  // namespace kelvarn::testing
