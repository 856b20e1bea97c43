#pragma once
// The KLAR initiator: the service proves its family membership to a provider
// in strict mode, over newline-delimited JSON, before it sends anything else.
// An authentication step only: no key is derived, nothing is kept. It is the
// handshake step of the newline JSON-RPC client's connections to providers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/klar/environment.hpp"
#include "core/net/stream_io.hpp"
#include "core/transport/line_client.hpp"

namespace kelvarn::core::klar {

struct KlarClientError {
  enum class Kind : std::uint8_t {
    FamilySeedMissing,
    Io,
    ServerRejected,
    MalformedResponse,
    HmacFailure
  };
  Kind kind;
  std::string detail;  // the I/O error, the server's reason, or what was malformed

  // "FAMILY_SEED not available — cannot perform KLAR handshake", "I/O error
  // during KLAR handshake: {}", "Server rejected handshake: {}", "Malformed
  // server response: {}", "HMAC computation failed".
  std::string to_string() const;
};

struct KlarClientSession {
  std::string session_id;
  std::string cipher;
};

// Runs the handshake on a fresh stream with the family seed as set (trimmed
// here for the HMAC key). The stream belongs to the caller again afterwards.
asio::awaitable<std::expected<KlarClientSession, KlarClientError>> klar_client_handshake(
    ByteStream& stream, const std::optional<std::string>& family_seed);

// A provider's socket as the newline client reaches it: a socket whose
// directory the environment finds unusable is not connected to (an ERROR
// under `log_target`), and in strict mode every new connection runs the
// initiator first, with the family seed as set at that moment. A failed
// initiator fails the connect, with a WARN "{handshake_failure} error={}"
// and the Ipc Connect error "{handshake_failure}: {}", and nothing more is
// sent: a provider that wants proof gets nothing without it.
LinePeer provider_peer(std::string socket_path, const KlarEnvironment& env,
                       std::string_view log_target, std::string_view handshake_failure);

}  // namespace kelvarn::core::klar
