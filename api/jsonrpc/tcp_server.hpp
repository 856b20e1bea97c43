#pragma once
// The JSON-RPC TCP listener: newline-delimited JSON-RPC or HTTP/1.1, chosen
// per connection by its first line; one task per connection.

#include <chrono>
#include <cstddef>
#include <functional>
#include <expected>
#include <memory>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "api/service/front_end.hpp"
#include "api/net/listener.hpp"
#include "api/net/server_error.hpp"

namespace kelvarn::api {

struct TcpServerSettings : net::ConnectionSettings {
  // Connections served at once; more are closed as soon as they are accepted.
  std::size_t max_connections = 1024;
  // The JSON-RPC Unix socket the service listens on, as "vantid.announce"
  // names it.
  std::string socket_path;
};

// Owns a running TCP listener. Stopping (or dropping the handle) ends the
// accept loop; connections already open go on until their clients leave.
using TcpServerHandle = net::TcpListenerHandle;

// Binds `address` ("{host}:{port}", "[{ipv6}]:{port}"; a host name is looked
// up) with address reuse and a backlog of 128, and runs the accept loop on the
// calling coroutine's executor. The listener has its own FrontEnd.
// `address` must stay valid until the first suspension (it is copied then).
asio::awaitable<std::expected<TcpServerHandle, ServerError>> start_jsonrpc_tcp_server(
    std::string_view address, KelvarnApiService service, AuthMode auth_mode,
    TcpServerSettings settings = {});

}  // namespace kelvarn::api
