#pragma once
// Reading a JSON-RPC method's params into its request record.

#include <expected>
#include <string>
#include <utility>

#include "core/json/nlohmann.hpp"
#include "core/json/record.hpp"

namespace kelvarn::api {

// Reads the record from the params value. Null params (also an absent params
// member) read as an empty object; a by-position array is the record's array
// form. The error is the reader's message, without a position; the
// dispatcher answers it as "invalid params: {}".
template <class T>
std::expected<T, std::string> parse_params(const nlohmann::json& params) {
  auto read = params.is_null() ? core::json::read_json_value<T>(nlohmann::json::object())
                               : core::json::read_json_value<T>(params);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

}  // namespace kelvarn::api
