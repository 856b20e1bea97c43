#include "api/jsonrpc/dispatch.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "api/jsonrpc/auth.hpp"
#include "api/jsonrpc/error_codes.hpp"
#include "api/service/operation.hpp"
#include "core/json/writer.hpp"

namespace kelvarn::api {
namespace {

JsonRpcError invalid_params(std::string_view reader_message) {
  return {kJsonRpcInvalidParams, fmt::format("invalid params: {}", reader_message), std::nullopt};
}

JsonRpcError auth_required(std::string_view method) {
  return {kJsonRpcAuthRequired,
          fmt::format("method \"{}\" requires authentication (auth mode: enforced)", method),
          std::nullopt};
}

JsonRpcError operation_failed(const ApiError& error) {
  return {kJsonRpcServerError, error.to_string(), std::nullopt};
}

}  // namespace

asio::awaitable<JsonRpcOutcome> handle_jsonrpc_request(const JsonRpcState& state,
                                                       std::string method, nlohmann::json params) {
  // The gate comes first: a protected name is refused before anything else,
  // even when it names no method or its params cannot be read.
  if (state.auth_mode == AuthMode::Enforced && method_requires_auth(method)) {
    co_return std::unexpected(auth_required(method));
  }
  // The "auth." methods describe the gate itself and hold no lock.
  if (method.starts_with("auth.")) {
    auto answer = handle_auth_methods(state.auth_mode, method, params);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return core::json::dump(*answer);
  }
  const OperationRow* row = find_operation(method);
  if (row == nullptr) co_return std::unexpected(method_not_found(method));
  auto bound = row->bind_json(state.service, params);
  if (!bound) co_return std::unexpected(invalid_params(bound.error()));
  BoundOperation& op = **bound;
  co_await run_operation(row->mode, op);
  if (const ApiError* error = op.error()) co_return std::unexpected(operation_failed(*error));
  std::string result;
  result.reserve(256);  // most results are shorter: written without growing
  op.append_result_json(result);
  co_return result;
}

}  // namespace kelvarn::api
