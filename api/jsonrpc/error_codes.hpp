#pragma once
// The JSON-RPC error object, the error codes of this front end, and the
// errors built from them in more than one place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/json/nlohmann.hpp"

namespace kelvarn::api {

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;  // never set by this front end
  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};

inline constexpr std::int32_t kJsonRpcParseError = -32700;
inline constexpr std::int32_t kJsonRpcInvalidRequest = -32600;
inline constexpr std::int32_t kJsonRpcMethodNotFound = -32601;
inline constexpr std::int32_t kJsonRpcInvalidParams = -32602;
inline constexpr std::int32_t kJsonRpcInternalError = -32603;
// A failed operation (its ApiError) or a result that could not be written.
inline constexpr std::int32_t kJsonRpcServerError = -32000;
// A protected method while the authentication mode is enforced.
inline constexpr std::int32_t kJsonRpcAuthRequired = -32001;

inline JsonRpcError method_not_found(std::string_view method) {
  return {kJsonRpcMethodNotFound, fmt::format("method not found: {}", method), std::nullopt};
}

}  // namespace kelvarn::api
