#pragma once
// The JSON-RPC method dispatcher: authentication gate, selection by exact
// name, params into the request record, operation, result or error object.

#include <expected>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/jsonrpc/jsonrpc_state.hpp"

namespace kelvarn::api {

// The result as JSON text (object keys sorted), or the error object.
using JsonRpcOutcome = std::expected<std::string, JsonRpcError>;

// Runs one request. `method` is the canonical name (aliases already
// rewritten), `params` the request's params (null when it had none).
// Completes exactly once with the result or the error object.
asio::awaitable<JsonRpcOutcome> handle_jsonrpc_request(const JsonRpcState& state,
                                                       std::string method, nlohmann::json params);

}  // namespace kelvarn::api
