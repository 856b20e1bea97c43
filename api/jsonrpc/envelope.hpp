#pragma once
// The JSON-RPC 2.0 envelope: the request record, the response and its fixed
// key order, and the legacy method names.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "api/jsonrpc/error_codes.hpp"
#include "api/service/front_end.hpp"
#include "core/json/nlohmann.hpp"
#include "core/json/record.hpp"

namespace kelvarn::api {

// One request as read from an object, or positionally from an array.
// `params` and `id` are null when absent and are never interpreted here.
struct JsonRpcRequest {
  std::string jsonrpc;
  std::string method;
  nlohmann::json params;
  nlohmann::json id;
};

// Exactly one of `result` and `error` is set. `jsonrpc` is always "2.0".
struct JsonRpcResponse {
  std::optional<std::string> result;  // JSON text, written as it stands
  std::optional<JsonRpcError> error;
  nlohmann::json id;

  // The -32600 answer to a request whose `jsonrpc` is not "2.0".
  static JsonRpcResponse invalid_version(nlohmann::json id);
  static JsonRpcResponse failure(JsonRpcError error, nlohmann::json id);
};

// The reader's error text on failure. The value's "params" and "id" are
// moved into the request, not copied; on failure they stay in the value.
std::expected<JsonRpcRequest, std::string> jsonrpc_request_from_value(nlohmann::json& value);

// The canonical name of a legacy method name; any other name unchanged.
std::string_view canonical_method_name(std::string_view method);

// A legacy method name and the canonical name it is served under.
struct MethodAlias {
  std::string_view received;
  std::string_view canonical;
};
// Every legacy name, the whole name matched, case included.
std::span<const MethodAlias> method_aliases();

// Compact text of one response: "jsonrpc", then "result" or "error" (inside it
// "code", "message", "data" when present), then "id"; the result's text as it
// stands, values inside data and id in the key order of the dynamic value
// (sorted).
void append_jsonrpc_response(std::string& out, const JsonRpcResponse& response);

// A successful response in two parts, for a result written in between:
// `{"jsonrpc":"2.0","result":` and `,"id":ID}`.
void append_result_head(std::string& out);
void append_response_tail(std::string& out, const nlohmann::json& id);

// One response's bytes; a response that cannot be written is logged and
// replaced by the fixed -32603 body.
std::string serialize_jsonrpc_response(const JsonRpcResponse& response);

// The fixed object sent when a response cannot be written.
inline constexpr std::string_view kSerializationFailureBody =
    R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"internal serialization error"},"id":null})";

}  // namespace kelvarn::api

template <>
struct kelvarn::core::json::Record<kelvarn::api::JsonRpcRequest> {
  using R = kelvarn::api::JsonRpcRequest;
  static constexpr std::string_view name = "JsonRpcRequest";
  static constexpr auto fields = std::tuple{
      field<&R::jsonrpc>("jsonrpc"),
      field<&R::method>("method"),
      field<&R::params>("params").defaulted(),
      field<&R::id>("id").defaulted(),
  };
};

// Compiled once, in envelope.cpp.
extern template struct kelvarn::core::json::ValueCodec<kelvarn::api::JsonRpcRequest>;
