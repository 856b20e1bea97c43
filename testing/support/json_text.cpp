/*
 * Binds json_fill's template to nlohmann::json and the service's dump, so placeholders are filled
 * with the compact, key-sorted text dump writes.
 */
#include "testing/support/json_text.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "testing/support/json_fill.hpp"

namespace kelvarn::testing {

nlohmann::json json_of(std::string_view text, std::initializer_list<nlohmann::json> values) {
  return json_fill::parse(text, values,
                          [](const nlohmann::json& v) { return core::json::dump(v); });
}

std::string json_text(std::string_view text, std::initializer_list<nlohmann::json> values) {
  return core::json::dump(json_of(text, values));
}

std::vector<std::string> json_keys(std::string_view text) {
  // ordered_json, because plain nlohmann::json sorts its keys and would lose the written order.
  const nlohmann::ordered_json value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) ADD_FAILURE() << "not JSON: " << text;
  std::vector<std::string> keys;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) keys.push_back(key);
  }
  return keys;
}

}  // namespace kelvarn::testing
