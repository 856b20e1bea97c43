#pragma once
// One binary-RPC call: the operation a request names, read from the request's
// "message" value together with its request record; the operation served
// under the service lock; and the answer written in the operation's own
// response alternative.
//
// A message is an object with one member, whose key names the operation and
// whose value holds the request record either as the member "request" of an
// object (other members are skipped) or as the one element of an array.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "api/service/access.hpp"
#include "api/service/api_error.hpp"
#include "api/service/kelvarn_api_service.hpp"
#include "api/service/operation.hpp"
#include "core/json/source.hpp"
#include "core/json/writer.hpp"

namespace kelvarn::api::binrpc {

struct RpcCall {
  std::string_view name;  // the operation's binary-RPC name
  const OperationRow* row = nullptr;
  BoundOperationPtr op;
  // Set when the authentication gate refused the call; the operation did not run.
  std::optional<ApiError> refused;
};

// Reads a request message from `source`, positioned at its value, and binds
// its record to `svc`. False, with the source's error set, when it cannot be
// read; nothing of it is kept then.
bool read_rpc_request(core::json::Source& source, const KelvarnApiService& svc, RpcCall& out);

// The operation's name for traces: "KelvarnRpc.get_spine" for "GetSpine".
std::string rpc_span_name(std::string_view name);

// Room in a response frame for all but a batch answer's items: the
// envelope, the operation's name and the answer's other members.
inline constexpr std::size_t kAnswerEnvelopeRoom = 1024;

// The most items a batch may hold when one item of its answer takes at most
// `largest_item` bytes: its whole answer fits in one frame.
std::size_t batch_item_limit(std::size_t largest_item);

// Serves a call read by read_rpc_request: the authentication gate; a batch
// whose answer could be longer than one frame, or a write whose answer
// echoes request fields too long for one, is refused (InvalidRequest)
// without running; then the operation under the service lock in its row's
// mode. Once the operation has started it runs to its end. `pass` is what
// the budget's gate gave the request (see run_operation).
asio::awaitable<void> serve_kelvarn_rpc(RpcCall& call, AuthMode auth_mode,
                                        core::MemoryBudget::StartPass* pass = nullptr);

// Appends the call's response value: {"<name>":{"Ok":<result>}}, or
// {"<name>":{"Err":{"<kind>":"<text>"}}}, compact, records in declaration order.
// A result that would take the value past `limit` bytes is counted, not kept
// (core::json::TextWriter): the length of the whole value.
std::size_t append_rpc_response(std::string& out, const RpcCall& call,
                                std::size_t limit = core::json::kNoTextLimit);

}  // namespace kelvarn::api::binrpc
