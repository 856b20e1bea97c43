#pragma once
// The binary-RPC listeners: TCP, with at most 10 connections open at once
// from one peer address, and a Unix socket beside the JSON-RPC one, which
// ends its connections when it stops. Both serve every connection as
// connection.hpp describes, with at most 100 reads and 100 writes of the
// listener executing at once.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "api/binrpc/connection.hpp"
#include "api/net/listener.hpp"
#include "api/net/server_error.hpp"
#include "api/net/unix_socket.hpp"
#include "api/service/front_end.hpp"
#include "api/service/kelvarn_api_service.hpp"

namespace kelvarn::api::binrpc {

struct ServerSettings : net::ConnectionSettings {
  // Reads executing at once, and writes executing at once.
  std::size_t execution_limit = kExecutionLimit;
  // Connections open at once, and (TCP only) from one peer address; more are
  // closed as soon as they are accepted.
  std::size_t max_connections = 1024;
  std::size_t max_connections_per_peer = 10;
};

// Owns a running binary-RPC TCP listener. Stopping (or dropping the handle)
// ends the accept loop; open connections go on until their clients leave.
using TcpServerHandle = net::TcpListenerHandle;

// Owns a running binary-RPC Unix-socket listener. stop() ends the accept loop
// and every open connection (executing requests run to their end,
// unanswered); dropping the handle also removes the socket file when it is
// still a socket.
using UdsServerHandle = net::PathListenerHandle;

// Binds `address` with address reuse and a backlog of 128 and runs the accept
// loop on the calling coroutine's executor.
asio::awaitable<std::expected<TcpServerHandle, ServerError>> start_binrpc_tcp_server(
    asio::ip::tcp::endpoint address, KelvarnApiService service, AuthMode auth_mode,
    ServerSettings settings);

// Prepares `socket_path` (missing directories, a stale socket), binds it and
// runs the accept loop on the calling coroutine's executor.
asio::awaitable<std::expected<UdsServerHandle, ServerError>> start_binrpc_uds_server(
    std::string socket_path, KelvarnApiService service, AuthMode auth_mode,
    ServerSettings settings);

}  // namespace kelvarn::api::binrpc
