#include "api/jsonrpc/payload.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "api/jsonrpc/envelope.hpp"
#include "api/jsonrpc/error_codes.hpp"
#include "core/json/source.hpp"
#include "core/log.hpp"

namespace kelvarn::api {
namespace {

constexpr std::string_view kLogTarget = "kelvarn_api::jsonrpc::server";

std::string error_body(std::int32_t code, std::string message) {
  return serialize_jsonrpc_response(
      JsonRpcResponse::failure({code, std::move(message), std::nullopt}, nullptr));
}

// No "id" member, or a null one.
bool lacks_id(const nlohmann::json& object) {
  const auto it = object.find("id");
  return it == object.end() || it->is_null();
}

std::string serialize_batch(const std::vector<JsonRpcResponse>& responses) {
  try {
    std::string out;
    out.reserve(128);
    out += '[';
    for (std::size_t k = 0; k < responses.size(); ++k) {
      if (k > 0) out += ',';
      append_jsonrpc_response(out, responses[k]);
    }
    out += ']';
    return out;
  } catch (const std::exception& e) {
    core::log_target(kLogTarget).error("Failed to serialize JSON-RPC batch response: {}", e.what());
    return std::string(kBatchSerializationFailureBody);
  }
}

asio::awaitable<std::string> process_single(nlohmann::json& object, const JsonRpcState& state) {
  const bool notification = lacks_id(object);
  auto request = jsonrpc_request_from_value(object);
  if (!request) {
    if (notification) co_return std::string();
    co_return error_body(kJsonRpcInvalidRequest, "invalid request: " + request.error());
  }
  if (request->jsonrpc != "2.0") {
    if (notification) co_return std::string();
    co_return serialize_jsonrpc_response(JsonRpcResponse::invalid_version(std::move(request->id)));
  }
  JsonRpcRequest read = std::move(*request);
  JsonRpcResponse response = co_await normalize_jsonrpc_method(std::move(read), state);
  if (notification) co_return std::string();
  co_return serialize_jsonrpc_response(response);
}

asio::awaitable<std::string> process_batch(nlohmann::json& members, const JsonRpcState& state) {
  if (members.empty()) co_return error_body(kJsonRpcInvalidRequest, "empty batch");
  std::vector<JsonRpcResponse> responses;
  // One member after another, each finished before the next starts.
  for (nlohmann::json& member : members) {
    const bool notification = !member.is_object() || lacks_id(member);
    auto request = jsonrpc_request_from_value(member);
    if (!request) {
      if (notification) continue;
      responses.push_back(JsonRpcResponse::failure(
          {kJsonRpcInvalidRequest, "invalid request in batch: " + request.error(), std::nullopt},
          nullptr));
      continue;
    }
    if (request->jsonrpc != "2.0") {
      if (notification) continue;
      responses.push_back(JsonRpcResponse::invalid_version(std::move(request->id)));
      continue;
    }
    JsonRpcRequest read = std::move(*request);
    JsonRpcResponse response = co_await normalize_jsonrpc_method(std::move(read), state);
    if (!notification) responses.push_back(std::move(response));
  }
  if (responses.empty()) co_return std::string();
  co_return serialize_batch(responses);
}

}  // namespace

asio::awaitable<std::string> process_jsonrpc_payload(std::string_view payload,
                                                     const JsonRpcState& state) {
  std::optional<nlohmann::json> value;
  {
    core::json::ReadError parse_error;
    value = core::json::parse_json(payload, parse_error);
  }
  if (!value) co_return error_body(kJsonRpcParseError, "parse error: invalid JSON");
  if (value->is_object()) co_return co_await process_single(*value, state);
  if (value->is_array()) co_return co_await process_batch(*value, state);
  co_return error_body(kJsonRpcParseError, "expected JSON-RPC request object or batch array");
}

}  // namespace kelvarn::api
