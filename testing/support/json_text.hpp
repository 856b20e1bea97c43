#pragma once
// JSON values of tests written as text and parsed here, compiled once,
// instead of built from initializer lists: each such list instantiates
// nlohmann's builders again in the test that writes it.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/nlohmann.hpp"

namespace kelvarn::testing {

// The value of the JSON `text`, in which `$1` … `$9` stand for `values` in
// order (their compact text, as dump() writes it). A text that does not parse
// fails the test and gives null.
nlohmann::json json_of(std::string_view text, std::initializer_list<nlohmann::json> values = {});

// The compact text of json_of(text, values), keys sorted: what dump() writes.
std::string json_text(std::string_view text, std::initializer_list<nlohmann::json> values = {});

// The member keys of the JSON object `text` in the order written; none when
// it is not an object. A text that does not parse fails the test.
std::vector<std::string> json_keys(std::string_view text);

}  // namespace kelvarn::testing
