#pragma once
// The JSON-RPC Unix-socket listener. Every connection waits for one of a fixed
// number of permits, then is routed on what it sends first: an optional
// two-byte signal preamble is skipped; "P" starts the protocol negotiation,
// "{" newline-delimited JSON-RPC (or, for a KLAR hello, the KLAR handshake);
// any other byte is a framed KLAR handshake. A completed handshake goes on
// in the post-handshake loop (see klar_phase3.hpp).

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "api/service/front_end.hpp"
#include "api/net/protocol_negotiation.hpp"
#include "api/net/connections.hpp"
#include "api/net/listener.hpp"
#include "api/net/server_error.hpp"
#include "api/net/unix_socket.hpp"
#include "core/klar/environment.hpp"

namespace kelvarn::api {

struct UdsServerSettings : net::ConnectionSettings {
  // Connections past routing at once; later ones wait, in arrival order.
  std::size_t max_connections = 256;
  // Connections waiting for their turn at once; more are closed as soon as
  // they are accepted.
  std::size_t max_waiting = 1024;
  // How long a connection holding a permit may take to send something
  // routable (preamble, first byte, first line or negotiation line) and to
  // complete a KLAR handshake. A connection still waiting for its permit
  // this long after it was accepted is closed if it has sent nothing; one
  // whose bytes have come keeps its place.
  std::chrono::milliseconds routing_timeout = std::chrono::seconds(30);
  // The security provider configured at start-up: KLAR is then "required",
  // and framed handshakes are answered. Without it only a newline-delimited
  // KLAR hello is answered, against the provider that `klar_env` resolves
  // at that moment.
  std::optional<core::klar::KlarProviderConfig> klar;
  // The family settings the handshakes read; callbacks left empty read as
  // unset.
  core::klar::KlarEnvironment klar_env;
  // The binary-RPC channel for connections that negotiate it; without one, an
  // offer naming the binary RPC falls back to JSON-RPC.
  BinRpcConnectionServer binrpc;
};

// Owns a running Unix-socket listener. stop() ends the accept loop; the socket
// file stays until the handle is dropped, which removes it (when it is still a
// socket) and stops the loop if that has not happened. Connections already
// open go on until their clients leave.
using UdsServerHandle = net::PathListenerHandle;

// Prepares the socket path (creates the missing parent directories, removes a
// stale socket left there; any other file there fails the start), binds it and
// runs the accept loop on the calling coroutine's executor. The listener has
// its own FrontEnd. `socket_path` must stay valid until the coroutine has
// started. Pass `settings` as a named variable (it holds a std::function).
asio::awaitable<std::expected<UdsServerHandle, ServerError>> start_jsonrpc_uds_server(
    std::string_view socket_path, KelvarnApiService service, AuthMode auth_mode,
    UdsServerSettings settings);

}  // namespace kelvarn::api
