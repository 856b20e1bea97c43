#pragma once
// One JSON-RPC 2.0 exchange with a local provider over newline-delimited
// JSON: a request line out, one reply line back within the call's deadline,
// and the reply's "error" or "result" taken apart. Shared by the security
// provider's client and the signing call; the label ("KLAR provider",
// "crypto provider", "KLAR client") opens every error text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/net/stream_io.hpp"

namespace kelvarn::core::klar {

// How long a provider call may take: connecting, the strict-mode handshake,
// writing the request and reading the reply, together.
inline constexpr std::chrono::milliseconds kProviderCallTimeout{10000};
// Longest reply line accepted from a provider.
inline constexpr std::size_t kMaxProviderReplyLine = std::size_t{1} << 20;

// Writes `value` as compact JSON (object keys sorted) and one line feed.
// Ipc errors: Serialization "{} request serialize: {}", Write "{} write: {}",
// Write "{} newline: {}".
asio::awaitable<Result<void>> write_json_line(ByteStream& writer, const nlohmann::json& value,
                                              std::string_view label);

// Writes {"id","jsonrpc":"2.0","method","params"} as a line and reads one
// reply line before `deadline`. Returns the JSON text of the reply's "result"
// (for the caller's record reader). Ipc errors as the providers' calls
// describe them: Read "{label} {method}: read timeout ({limit})", Read
// "{label} read: {}", InvalidJson "{label} {method} response parse: {}",
// JsonRpcError(code) "{label} {method}: {message}", NoResult "{label}
// {method}: missing result field".
asio::awaitable<Result<std::string>> provider_exchange(
    ByteStream& writer, BufferedReader& reader, std::string_view label, std::string_view method,
    std::uint64_t id, const nlohmann::json& params, std::chrono::steady_clock::time_point deadline,
    std::chrono::milliseconds limit = kProviderCallTimeout);

}  // namespace kelvarn::core::klar
