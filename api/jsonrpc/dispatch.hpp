#pragma once
// The JSON-RPC method dispatcher: authentication gate, selection by exact
// name, params into the request record, operation, and the response object
// written straight into the connection's output.

#include <cstddef>
#include <string>

#include <asio/awaitable.hpp>

#include "api/jsonrpc/envelope.hpp"
#include "api/service/front_end.hpp"
#include "core/json/writer.hpp"

namespace kelvarn::api {

// Runs one request (its method rewritten through the alias table first) and
// appends its response object to `out`; a notification runs the same way and
// appends nothing. The result is written into `out` as the operation renders
// it, never held apart. A response that cannot be written is replaced by the
// fixed -32603 object. A result longer than `result_limit` is counted, not
// kept (what `out` holds past it is then no answer): the length the whole
// response has, zero for a notification. The request stays the caller's, to
// be freed where the caller's values are.
// `pass` is what the budget's gate gave the request (see run_operation).
asio::awaitable<std::size_t> answer_jsonrpc_request(
    const FrontEnd& state, JsonRpcRequest& request, bool notification, std::string& out,
    std::size_t result_limit = core::json::kNoTextLimit,
    core::MemoryBudget::StartPass* pass = nullptr);

// Whether the method that a request value names has answered within a
// connection's free bytes lately (api::answers_small); a request that names
// none is answered with a short error.
bool answers_small(const nlohmann::json& request);

}  // namespace kelvarn::api
