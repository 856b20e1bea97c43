/*
 * Starts the binary-RPC and JSON-RPC TCP servers as background tasks on the primary loop and
 * reports each task's end through TcpTaskEnds. Each task starts its server with listener settings
 * wired by share_connections. It then waits for whichever comes first: the server's accept loop
 * finishing or the process_ending signal. When a task returns or throws, report_end turns the
 * exception, if any, into a TcpTaskEnd and sends it into a channel that the caller reads with
 * next().
 */
#include "bin/server/tcp_tasks.hpp"

#include <exception>
#include <utility>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "api/binrpc/server.hpp"
#include "api/jsonrpc/tcp_server.hpp"
#include "bin/server/bind_address.hpp"
#include "core/error.hpp"
#include "core/log_targets.hpp"
#include "core/runtime/first_of.hpp"

namespace kelvarn::bin {

namespace {

// Waits until a server's accept loop ends by itself (`loop_ended`) or the
// process ends.
asio::awaitable<void> serve_until_either_ends(asio::awaitable<bool> loop_ended,
                                              core::OneShotSignal& process_ending) {
  // ignore_value drops the results so both branches have one type for first_of. Only the fact that
  // one finished matters.
  auto loop = core::ignore_value(std::move(loop_ended));
  auto ending = core::ignore_value(process_ending.wait());
  (void)co_await core::first_of(std::move(loop), std::move(ending));
}

// Starts the JSON-RPC TCP server and serves until its accept loop ends by
// itself or the process ends.
asio::awaitable<void> jsonrpc_tcp_task(asio::ip::tcp::endpoint address,
                                       api::KelvarnApiService service, api::AuthMode auth_mode,
                                       std::string socket_path,
                                       std::shared_ptr<core::OneShotSignal> process_ending,
                                       IoPool& loops,
                                       std::shared_ptr<api::net::ConnectionRegistry> connections,
                                       std::size_t max_connections) {
  // The address is formatted once, for the log line and as the text the JSON-RPC starter binds to.
  // The binary-RPC starter takes the endpoint itself.
  const std::string address_text = format_socket_address(address);
  core::logs::service().info("Starting JSON-RPC server on {}", address_text);
  api::TcpServerSettings settings;
  settings.max_connections = max_connections;
  // Connections go to the connection loops in turn and into the shared registry, the same as for
  // the binary-RPC server.
  share_connections(settings, loops, std::move(connections));
  settings.socket_path = std::move(socket_path);
  auto started = co_await api::start_jsonrpc_tcp_server(address_text, std::move(service),
                                                        auth_mode, std::move(settings));
  // A start failure is logged and the task returns normally, so its end is reported with failed
  // false.
  if (!started) {
    core::logs::service().error("JSON-RPC server error: {}", started.error().to_string());
    co_return;
  }
  // The handle is held in this frame until the wait below ends.
  const api::TcpServerHandle server = std::move(*started);
  co_await serve_until_either_ends(server.wait_done(), *process_ending);
}

// Starts the binary-RPC TCP server and serves until its accept loop ends by
// itself or the process ends.
asio::awaitable<void> binrpc_tcp_task(asio::ip::tcp::endpoint address,
                                      api::KelvarnApiService service, api::AuthMode auth_mode,
                                      std::shared_ptr<core::OneShotSignal> process_ending,
                                      IoPool& loops,
                                      std::shared_ptr<api::net::ConnectionRegistry> connections,
                                      std::size_t max_connections) {
  core::logs::service().info("Starting binary-RPC server on {}", format_socket_address(address));
  api::binrpc::ServerSettings settings;
  settings.max_connections = max_connections;
  share_connections(settings, loops, std::move(connections));
  auto started = co_await api::binrpc::start_binrpc_tcp_server(address, std::move(service),
                                                               auth_mode, std::move(settings));
  if (!started) {
    core::logs::service().error("binary-RPC server error: {}", started.error().to_string());
    co_return;
  }
  const api::binrpc::TcpServerHandle server = std::move(*started);
  co_await serve_until_either_ends(server.wait_done(), *process_ending);
}

// Reports the end of the task of `server` to `ends`.
BackgroundTasks::EndHandler report_end(std::shared_ptr<TcpTaskEnds> ends,
                                       TcpTaskEnd::Server server) {
  return [ends = std::move(ends), server](std::exception_ptr failure) {
    // An end without an exception reports failed false and an empty failure text.
    TcpTaskEnd end{server, false, {}};
    if (failure) {
      end.failed = true;
      end.failure = core::failure_text(failure);
    }
    ends->report(std::move(end));
  };
}

}  // namespace

// Defined only here, behind a unique_ptr, so the header needs no channel type.
struct TcpTaskEnds::Channel {
  // Room for the end of each server: reporting never waits.
  explicit Channel(const asio::any_io_executor& executor) : ends(executor, 2) {}
  asio::experimental::concurrent_channel<void(asio::error_code, TcpTaskEnd)> ends;
};

TcpTaskEnds::TcpTaskEnds(const asio::any_io_executor& executor)
    : channel_(std::make_unique<Channel>(executor)) {}

// Defined here, where Channel is complete, because unique_ptr needs the full type to destroy it.
TcpTaskEnds::~TcpTaskEnds() = default;

void TcpTaskEnds::report(TcpTaskEnd end) {
  channel_->ends.try_send(asio::error_code{}, std::move(end));
}

asio::awaitable<TcpTaskEnd> TcpTaskEnds::next() {
  // Suspends until an end has been reported. Only one end is sent per server, two in all.
  return channel_->ends.async_receive(asio::use_awaitable);
}

void start_tcp_servers(const Runtime& runtime, const TcpServers& servers,
                       const api::KelvarnApiService& service, api::AuthMode auth_mode,
                       const std::shared_ptr<TcpTaskEnds>& ends) {
  // The binary-RPC task is spawned first, and both run on the primary loop inside the gate. If the
  // gate is already closed, spawn starts neither task, so no end is ever reported for it.
  runtime.background.spawn(
      runtime.io,
      binrpc_tcp_task(asio::ip::tcp::endpoint(servers.ip, servers.binrpc_port), service, auth_mode,
                      runtime.background.process_ending(), runtime.loops, runtime.connections,
                      servers.binrpc_max_connections),
      report_end(ends, TcpTaskEnd::Server::BinRpc));
  runtime.background.spawn(
      runtime.io,
      jsonrpc_tcp_task(asio::ip::tcp::endpoint(servers.ip, servers.jsonrpc_port), service,
                       auth_mode, servers.socket_path, runtime.background.process_ending(),
                       runtime.loops, runtime.connections, servers.jsonrpc_max_connections),
      report_end(ends, TcpTaskEnd::Server::JsonRpc));
}

}  // namespace kelvarn::bin
