#pragma once
// The framed JSON-RPC client: one JSON-RPC 2.0 call in length frames (a
// 4-byte big-endian payload length, then the compact JSON payload, in both
// directions), as the orchestrator's LattixAPI speaks it. Nothing here logs;
// callers log the errors. Every error text opens with the caller's label.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json/nlohmann.hpp"
#include "core/net/stream_io.hpp"

namespace kelvarn::core {

// Largest reply frame payload accepted; a longer announced length fails the
// call before any of the payload is read.
inline constexpr std::size_t kMaxReplyFrame = std::size_t{8} << 20;
// The one time limit of a framed call to a local peer: connecting, writing
// the request and reading the reply, together.
inline constexpr std::chrono::milliseconds kFramedCallTimeout{10000};

// Reads one reply frame and returns its payload. Ipc Read errors "{label}
// response length read: {}" and "{label} response read: {}" (the stream
// ending early reads "early eof"; a length over kMaxReplyFrame is refused
// from the length alone).
asio::awaitable<Result<std::string>> read_reply_frame(BufferedReader& reader,
                                                      std::string_view label);

// Takes a reply payload apart as reply_result does (json_rpc.hpp), an error
// without a message text reading "Unknown error", and returns a copy of
// "result" (null included).
Result<nlohmann::json> interpret_framed_reply(std::string_view payload, std::string_view label,
                                              std::string_view method);

// One JSON-RPC 2.0 call on `stream`: writes the frame of {"id","jsonrpc":
// "2.0","method","params"} (length and payload in one write), reads one reply
// frame and returns the reply's result. Further Ipc errors: Serialization
// "{label}: request serialize: {}" and "{label}: payload too large", Write
// "{label} length write: {}" and "{label} payload write: {}". No time limit of
// its own: callers bound it with bounded_call. The stream is left open but in
// no defined position after a failure.
asio::awaitable<Result<nlohmann::json>> json_rpc_call(ByteStream& stream, std::string_view method,
                                                      const nlohmann::json& params,
                                                      std::uint64_t id, std::string_view label);

// Runs `call` (typically a connect followed by json_rpc_call) until it ends
// or `limit` has passed; past it the call is cancelled and fails with the Ipc
// Read error "{label} {method}: read timeout ({limit})", the limit as "10s"
// or "250ms".
asio::awaitable<Result<nlohmann::json>> bounded_call(asio::awaitable<Result<nlohmann::json>> call,
                                                     std::chrono::milliseconds limit,
                                                     std::string_view label,
                                                     std::string_view method);

// One call on a new connection to the Unix socket at `socket`, the whole
// bounded by `limit` as bounded_call bounds it: the connect's Ipc Connect
// error, or json_rpc_call's errors. The call's id is taken from `take_id`
// once connected, and `connected`, when given, is set then. The connection is
// closed whatever the outcome.
asio::awaitable<Result<nlohmann::json>> call_framed_peer(std::filesystem::path socket,
                                                         std::string method, nlohmann::json params,
                                                         std::function<std::uint64_t()> take_id,
                                                         std::string_view label,
                                                         std::chrono::milliseconds limit,
                                                         bool* connected = nullptr);

}  // namespace kelvarn::core
