#pragma once
// One JSON-RPC 2.0 exchange with a local provider over newline-delimited
// JSON: a request line out, one reply line back within the call's deadline,
// and the reply's "error" or "result" taken apart. Shared by the security
// provider's client and the signing call; the label ("KLAR provider",
// "crypto provider", "KLAR client") opens every error text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/klar/environment.hpp"
#include "core/net/stream_io.hpp"

namespace kelvarn::core::klar {

// How long a provider call may take: connecting, the strict-mode handshake,
// writing the request and reading the reply, together.
inline constexpr std::chrono::milliseconds kProviderCallTimeout{10000};
// Longest reply line accepted from a provider.
inline constexpr std::size_t kMaxProviderReplyLine = std::size_t{1} << 20;

// Connects to a provider's Unix socket before `deadline` and, in strict mode,
// proves the service's family membership with the KLAR initiator first. A
// failed initiator fails the connect, with a WARN "{handshake_failure}
// error={}" under `log_target` and the Ipc Connect error "{handshake_failure}:
// {}", and nothing more is sent: a provider that wants proof gets nothing
// without it. A connect or handshake that outlasts the deadline fails the
// same way, with "timed out after {limit}". A socket whose directory the
// environment finds unusable is not connected to: an ERROR names the
// directory, and the call fails with an Ipc Connect error.
asio::awaitable<Result<std::unique_ptr<ByteStream>>> connect_provider(
    std::string socket_path, const KlarEnvironment& env,
    std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit,
    std::string_view log_target, std::string_view handshake_failure);

// Writes {"id","jsonrpc":"2.0","method","params"} as a line and reads one
// reply line before `deadline`. Returns the JSON text of the reply's "result"
// (for the caller's record reader). Ipc errors as the providers' calls
// describe them: Read "{label} {method}: read timeout ({limit})", Read
// "{label} read: {}", InvalidJson "{label} {method} response parse: {}",
// JsonRpcError(code) "{label} {method}: {message}", NoResult "{label}
// {method}: missing result field".
//
// The reply line is read with the limit kMaxProviderReplyLine (longer: Read
// "{label} read: {}"); bytes after it stay in `reader` for the next call.
//
// Either way may carry a secret (a family seed, a session key): every copy
// the exchange makes (the request and its text, the reply line and its
// parsed value, the reply's bytes in `reader`) is wiped before it is freed.
// The result text returned is the caller's to wipe.
asio::awaitable<Result<std::string>> provider_exchange(
    ByteStream& writer, BufferedReader& reader, std::string_view label, std::string_view method,
    std::uint64_t id, nlohmann::json params, std::chrono::steady_clock::time_point deadline,
    std::chrono::milliseconds limit = kProviderCallTimeout);

// Takes one reply line apart (white space around it is ignored): an "error"
// member, whatever its value, fails the call before "result" is looked at;
// otherwise the JSON text of "result", unparsed, so that the record reader
// still sees a repeated key. Pure: the exchange's reply handling, alone.
Result<std::string> interpret_provider_reply(std::string_view line, std::string_view label,
                                             std::string_view method);

// The text of a failed reply read: the I/O error, or the line limit that a
// longer reply broke.
std::string reply_read_error_text(std::error_code ec);

}  // namespace kelvarn::core::klar
