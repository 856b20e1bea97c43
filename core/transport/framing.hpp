#pragma once
// JSON messages on a connected stream: one value as a line of compact JSON,
// and one JSON-RPC 2.0 call in length-prefixed frames (a 4-byte big-endian
// payload length, then the compact JSON payload, in both directions).
// Nothing here logs; callers log the errors. Every error text opens with the
// caller's label, naming the peer and the purpose.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/net/stream_io.hpp"

namespace kelvarn::core {

// Largest reply frame payload accepted; a longer announced length fails the
// call before any of the payload is read.
inline constexpr std::size_t kMaxReplyFrame = std::size_t{8} << 20;
// The one time limit of a framed call to a local peer: connecting, writing
// the request and reading the reply, together.
inline constexpr std::chrono::milliseconds kFramedCallTimeout{10000};

// Writes `value` as compact JSON (object keys sorted) and one line feed, as
// two writes; the text is wiped once written, as the value may hold a secret. Ipc errors: Serialization "{} request serialize: {}", Write
// "{} write: {}", Write "{} newline: {}".
asio::awaitable<Result<void>> write_json_line(ByteStream& writer, const nlohmann::json& value,
                                              std::string_view label);

// The (code, message) of a reply's "error" member, whatever its value (null
// included): the code when it is an integer within the signed 64-bit range,
// else -1; the message when it is a string, else "Unknown error". None when
// the reply is not an object or has no "error".
std::optional<std::pair<std::int64_t, std::string>> json_rpc_error_fields(
    const nlohmann::json& reply);

// Reads one reply frame and returns its payload. Ipc Read errors "{label}
// response length read: {}" and "{label} response read: {}" (the stream
// ending early reads "early eof"; a length over kMaxReplyFrame is refused
// from the length alone).
asio::awaitable<Result<std::string>> read_reply_frame(BufferedReader& reader,
                                                      std::string_view label);

// Takes a reply payload apart: InvalidJson "{label} {method} response parse:
// {}"; an "error" member gives JsonRpcError(code) "{label} {method}:
// {message}"; otherwise a copy of "result" (null included), or NoResult
// "{label} {method}: missing result field". The reply's id is not examined.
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

}  // namespace kelvarn::core
