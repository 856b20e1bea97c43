#pragma once
// One JSON-RPC message in, the bytes to send back out.

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "api/jsonrpc/jsonrpc_state.hpp"

namespace kelvarn::api {

// Parses, validates and dispatches one message (a request or a batch) and
// gives the response bytes; empty when nothing is to be sent. Never fails.
asio::awaitable<std::string> process_jsonrpc_payload(std::string_view payload,
                                                     const JsonRpcState& state);

}  // namespace kelvarn::api
