#pragma once
// The KLAR responder: answers a client's handshake on the JSON-RPC Unix
// socket by relaying it to the security provider (create, verify, negotiate
// on one provider connection) and hands the outcome to the Phase-3 loop.
// Framed and newline-delimited variants take the same steps.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/klar/environment.hpp"
#include "core/klar/session_keys.hpp"
#include "core/net/stream_io.hpp"

namespace kelvarn::core::klar {

struct HandshakeOutcome {
  std::string session_id;
  std::string cipher;
  std::optional<SessionKey> session_key;  // when the provider handed out 32 bytes

  HandshakeOutcome() = default;
  HandshakeOutcome(HandshakeOutcome&&) noexcept = default;
  HandshakeOutcome& operator=(HandshakeOutcome&&) noexcept = default;
  ~HandshakeOutcome();  // wipes the key
};

// Framed: the reader is positioned at the client's first frame.
asio::awaitable<Result<HandshakeOutcome>> server_handshake(BufferedReader& reader,
                                                           ByteStream& writer,
                                                           std::filesystem::path provider_socket,
                                                           const KlarEnvironment& env);

// Newline-delimited: the hello line has been read (untrimmed) and the reader
// is positioned after it.
asio::awaitable<Result<HandshakeOutcome>> server_handshake_ndjson(
    std::filesystem::path provider_socket, std::string first_line, BufferedReader& reader,
    ByteStream& writer, const KlarEnvironment& env);

// A 32-byte key from strict Base64; nothing for anything else.
std::optional<SessionKey> decode_session_key(const std::optional<std::string>& text);

}  // namespace kelvarn::core::klar
