#pragma once
// The KLAR handshake's messages, their JSON forms, and putting them on the
// wire as frames or as lines.
//
// Readers accept an object (keys in any order, unknown keys skipped, a
// repeated key refused with "duplicate field `{}`", a missing one with
// "missing field `{}`") or an array of the fields in declaration order
// ("struct ClientHello with 2 elements"); white space may surround the value.
// The responder writes its messages in declaration order; the initiator
// writes its own with sorted keys.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/net/stream_io.hpp"

namespace kelvarn::core::klar {

inline constexpr std::uint32_t kKlarVersion = 1;

// Framed hello (an NDJSON hello is accepted too: its extra key is skipped).
struct ClientHello {
  std::uint32_t version = 0;
  std::string client_ephemeral_pub;
};

struct NdjsonClientHello {
  std::string protocol;  // required, not compared
  std::uint32_t version = 0;
  std::string client_ephemeral_pub;
};

// Written by the responder; `session_id` only in the NDJSON variant.
struct ServerHello {
  std::uint32_t version = kKlarVersion;
  std::string server_ephemeral_pub;
  std::string challenge;
  std::optional<std::string> session_id;
};

// The initiator's reading of a server hello: every field required, the
// version as an integer 0..255 and not compared.
struct InitiatorServerHello {
  std::uint8_t version = 0;
  std::string server_ephemeral_pub;
  std::string challenge;
  std::string session_id;
};

struct ChallengeResponse {
  std::string response;
  std::string preferred_cipher;
};

// `status` is always "ok" when written; the initiator's reader requires only
// `cipher` and `session_id` and ignores `status`, which the result leaves "ok".
struct HandshakeComplete {
  std::string status = "ok";
  std::string cipher;
  std::string session_id;
};

struct HandshakeError {
  std::string error;
  std::string reason;
};

// The three refusal codes the responder sends.
inline constexpr std::string_view kErrUnsupportedVersion = "unsupported_version";
inline constexpr std::string_view kErrHandshakeFailed = "handshake_failed";
inline constexpr std::string_view kErrCipherRejected = "cipher_rejected";

// Readers of one message's JSON text; the error is the reader's text.
std::expected<ClientHello, std::string> parse_client_hello(std::string_view text);
std::expected<NdjsonClientHello, std::string> parse_ndjson_client_hello(std::string_view text);
std::expected<InitiatorServerHello, std::string> parse_server_hello(std::string_view text);
std::expected<ChallengeResponse, std::string> parse_challenge_response(std::string_view text);
std::expected<HandshakeComplete, std::string> parse_handshake_complete(std::string_view text);
std::expected<HandshakeError, std::string> parse_handshake_error(std::string_view text);

// Compact JSON in declaration order.
std::string server_hello_to_json(const ServerHello& m);
std::string klar_complete_to_json(const HandshakeComplete& m);
std::string klar_error_to_json(const HandshakeError& m);

// The carrier of a handshake.
enum class Carrier : std::uint8_t { Frame, Line };

// Writes one rendered message (`name` as in "ServerHello") as a frame, or as
// a line with one line feed. A line's write failure is the Ipc Write error
// "KLAR NDJSON {name} write: {}"; a frame's is the frame writer's.
asio::awaitable<Result<void>> send_message(ByteStream& writer, Carrier carrier,
                                           std::string_view name, std::string_view json);

// Builds a HandshakeError from the code and the reason and sends it.
asio::awaitable<Result<void>> send_handshake_error(ByteStream& writer, Carrier carrier,
                                                   std::string_view code, std::string_view reason);

}  // namespace kelvarn::core::klar
