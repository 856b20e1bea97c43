#pragma once
// The newline JSON-RPC client: one JSON-RPC 2.0 exchange with a local peer
// over a Unix socket in newline-delimited JSON, as the security and signing
// providers and the gossip peer speak it. A request line goes out, one reply
// line comes back within the call's deadline, and the reply is taken apart.
// A connection may first run a handshake step (the KLAR initiator in strict
// mode). Every error text opens with the caller's label, naming the peer and
// the purpose ("KLAR provider", "crypto provider", "hollowFen gossip").

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json/nlohmann.hpp"
#include "core/net/stream_io.hpp"

namespace kelvarn::core {

// How long a call may take: connecting, the handshake, writing the request
// and reading the reply, together.
inline constexpr std::chrono::milliseconds kLineCallTimeout{10000};
// Longest reply line accepted.
inline constexpr std::size_t kMaxReplyLine = std::size_t{1} << 20;

// Writes `value` as compact JSON (object keys sorted) and one line feed, in
// one write; the text is wiped once written, as the value may hold a secret.
// Ipc errors: Serialization "{} request serialize: {}", Write "{} write: {}",
// Write "{} newline: {}" (the line feed alone was not written).
asio::awaitable<Result<void>> write_json_line(ByteStream& writer, const nlohmann::json& value,
                                              std::string_view label);

// A step run on every new connection before anything else is sent: a
// handshake. Its failure, or its not ending by the call's deadline, fails the
// connect: a WARN "{failure} error={why}" under the peer's log target and the
// Ipc Connect error "{failure}: {why}", `why` being the step's text or "timed
// out after {limit}".
struct LineHandshake {
  std::function<asio::awaitable<std::expected<void, std::string>>(ByteStream&)> run;
  std::string_view failure;
};

// Where a peer is reached and how a connection to it begins.
struct LinePeer {
  std::string socket_path;
  std::string_view log_target;
  // Why the socket's directory must not be used, or none; empty: any may.
  std::function<std::optional<std::string>(const std::filesystem::path& socket)>
      unusable_socket_dir;
  std::optional<LineHandshake> handshake;
};

// Connects to the peer before `deadline`, then runs its handshake. A socket
// whose directory is not to be used is not connected to: an ERROR names the
// directory, and the connect fails with the Ipc Connect error "UDS connection
// to {} refused: socket directory {} is not used: {}". A connect that
// outlasts the deadline fails with "UDS connection to {} failed: timed out
// after {limit}".
asio::awaitable<Result<std::unique_ptr<ByteStream>>> connect_line_peer(
    const LinePeer& peer, std::chrono::steady_clock::time_point deadline,
    std::chrono::milliseconds limit);

// Writes {"id","jsonrpc":"2.0","method","params"} as a line and reads one
// reply line before `deadline`. Returns the JSON text of the reply's "result"
// (for the caller's record reader). Ipc errors: Write "{label} {method}:
// write timeout ({limit})", Read "{label} {method}: read timeout ({limit})",
// Read "{label} read: {}", and interpret_line_reply's.
//
// The reply line is read with the limit kMaxReplyLine (longer: Read "{label}
// read: {}"); bytes after it stay in `reader` for the next call.
//
// Either way may carry a secret (a family seed, a session key): every copy
// the exchange makes (the request and its text, the reply line and its
// parsed value, the reply's bytes in `reader`) is wiped before it is freed.
// The result text returned is the caller's to wipe.
asio::awaitable<Result<std::string>> line_exchange(
    ByteStream& writer, BufferedReader& reader, std::string_view label, std::string_view method,
    std::uint64_t id, nlohmann::json params, std::chrono::steady_clock::time_point deadline,
    std::chrono::milliseconds limit = kLineCallTimeout);

// One call on a new connection to the peer: connect_line_peer, then
// line_exchange, all within `limit`.
asio::awaitable<Result<std::string>> call_line_peer(LinePeer peer, std::string_view label,
                                                    std::string_view method, std::uint64_t id,
                                                    nlohmann::json params,
                                                    std::chrono::milliseconds limit);

// Takes one reply line apart (white space around it is ignored) as
// reply_result does (json_rpc.hpp), an error without a message text reading
// "unknown error"; returns the JSON text of "result", unparsed, so that the
// record reader still sees a repeated key.
Result<std::string> interpret_line_reply(std::string_view line, std::string_view label,
                                         std::string_view method);

// The text of a failed reply read: the I/O error, or the line limit that a
// longer reply broke.
std::string reply_read_error_text(std::error_code ec);

}  // namespace kelvarn::core
