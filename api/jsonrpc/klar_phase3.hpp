#pragma once
// The connection loop after a completed KLAR handshake on the Unix socket.
// It serves newline-delimited JSON-RPC; when the handshake produced a
// session key, the key is published for the life of the connection, and a
// first request "klar.negotiate" with a client nonce that is answered with
// "chacha20-poly1305" switches the rest of the connection to encrypted
// frames (4-byte length, 12-byte nonce, ciphertext and tag) under keys
// derived from the session key and both nonces.

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "api/service/front_end.hpp"
#include "api/net/stream_io.hpp"
#include "core/klar/responder.hpp"

namespace kelvarn::api {

// How a connection ended: success, or the text of the error that ended it.
using ConnectionOutcome = std::expected<void, std::string>;

// The outcome of a stream exchange: its I/O error's text, if any.
inline ConnectionOutcome from_io(const IoResult<void>& result) {
  if (!result) return std::unexpected(result.error().message());
  return {};
}

// Serves the connection until the client leaves or an error ends it; the
// reader holds whatever the client sent after the handshake. Every key is
// wiped, and the published one withdrawn, however it ends.
asio::awaitable<ConnectionOutcome> serve_klar_phase3(core::klar::HandshakeOutcome outcome,
                                                     BufferedReader& reader, ByteStream& writer,
                                                     const FrontEnd& state);

}  // namespace kelvarn::api
