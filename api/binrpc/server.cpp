/*
 * Runs the binary-RPC listeners over TCP and a Unix socket. Each accepted socket is wrapped in a
 * stream, attached to its admission, served by serve_binrpc_connection in its own coroutine, then
 * closed gracefully. The TCP listener counts open connections per peer address under a mutex,
 * closes a peer's connection at its limit, and uncounts one when its coroutine completes. The Unix
 * listener records each connection's control in a shared ConnectionSet, so the end of its accept
 * loop stops them all. Both start functions build the ListenerShared state and listener core,
 * bind, start the accept loop and return a handle owning the core.
 */
#include "api/binrpc/server.hpp"

#include <exception>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <asio/co_spawn.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/this_coro.hpp>

#include "api/net/listener.hpp"
#include "api/net/stream_io.hpp"
#include "api/net/unix_socket.hpp"
#include "core/log_targets.hpp"
#include "core/net/socket_stream.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace kelvarn::api::binrpc {
namespace {

using asio::ip::tcp;
using UnixSocket = asio::local::stream_protocol::socket;

constexpr net::ListenerLog kTcpLog{core::logs::binrpc_server.name, "failed to accept connection",
                                   "binary-RPC server shutting down", "binary-RPC connection"};
// The shutdown text is empty here because UdsCore::loop_ended logs its own shutdown line naming
// the path.
constexpr net::ListenerLog kUdsLog{core::logs::binrpc_server.name, "binary-RPC UDS accept error",
                                   "", "binary-RPC connection"};

// The connections of a listener that it can end.
class ConnectionSet {
 public:
  // A connection added after stop_all is stopped at once but still recorded, so its later remove
  // finds it. Keys come from a counter that starts at 1.
  std::uint64_t add(std::weak_ptr<ConnectionControl> c) {
    core::LockGuard lock(m_);
    if (stopped_) {
      if (auto live = c.lock()) live->stop();
    }
    connections_.emplace(++last_, std::move(c));
    return last_;
  }
  void remove(std::uint64_t key) {
    core::LockGuard lock(m_);
    connections_.erase(key);
  }
  // stopped_ is set under the same lock that add takes, so a concurrent add either sees it or is
  // already in the map when the loop runs. Expired entries are skipped and left for their own
  // remove.
  void stop_all() {
    core::LockGuard lock(m_);
    stopped_ = true;
    for (auto& [key, c] : connections_) {
      if (auto live = c.lock()) live->stop();
    }
  }

 private:
  core::Mutex m_;
  bool stopped_ KELVARN_GUARDED_BY(m_) = false;
  std::uint64_t last_ KELVARN_GUARDED_BY(m_) = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<ConnectionControl>> connections_
      KELVARN_GUARDED_BY(m_);
};

// Serves one admitted connection; over TCP its first frame must come whole
// within the message time-out.
template <class Socket>
asio::awaitable<void> serve_socket(net::Admission admission, Socket socket,
                                   std::shared_ptr<ListenerShared> shared,
                                   std::shared_ptr<ConnectionSet> set) {
  SocketStream<Socket> stream(std::move(socket));
  admission.attach(stream);
  BufferedReader::Deadline first_frame_by;
  // Only TCP connections get a first-frame deadline; Unix sockets keep a default-constructed
  // Deadline.
  if constexpr (std::is_same_v<Socket, tcp::socket>) first_frame_by = admission.first_message_by();
  // key stays 0 when there is no set. remove(0) then erases nothing, since keys start at 1.
  std::uint64_t key = 0;
  const auto on_start = [&](std::weak_ptr<ConnectionControl> c) {
    if (set) key = set->add(std::move(c));
  };
  co_await serve_binrpc_connection(stream, std::move(shared), first_frame_by, on_start);
  // The connection is dropped from the set before its close is awaited.
  if (set) set->remove(key);
  co_await close_gracefully(stream);
}

}  // namespace

namespace {

struct TcpCore final : net::BoundTcpListener {
  TcpCore(const asio::any_io_executor& ex, std::shared_ptr<ListenerShared> sh, ServerSettings s)
      : net::BoundTcpListener(ex, kTcpLog), shared(std::move(sh)), settings(std::move(s)) {
    configure(settings, settings.max_connections);
  }

  void accepted(tcp::socket socket, net::Admission admission) override;
  void refused_at_limit(tcp::socket& socket) override {
    core::logs::binrpc_server().warn("connection limit of {} reached; closing connection from {}",
                                     max_connections, peer_key(socket).to_string());
  }
  void connection_ended(const asio::ip::address& key);

  // The peer's address, which its connections are counted under.
  static asio::ip::address peer_key(const tcp::socket& socket) {
    // A socket whose remote endpoint cannot be read is counted under the IPv4 any address, so all
    // such sockets share one per-peer count.
    std::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    return ec ? asio::ip::address(asio::ip::address_v4::any()) : peer.address();
  }

  std::shared_ptr<ListenerShared> shared;
  ServerSettings settings;
  core::Mutex peers_mutex;
  // Open connections per address.
  std::unordered_map<asio::ip::address, std::size_t> peers KELVARN_GUARDED_BY(peers_mutex);
};

struct UdsCore final : net::PathListener {
  UdsCore(const asio::any_io_executor& ex, std::string p, std::shared_ptr<ListenerShared> sh,
          ServerSettings s)
      : net::PathListener(ex, kUdsLog, std::move(p)),
        shared(std::move(sh)),
        settings(std::move(s)) {
    configure(settings, settings.max_connections);
  }

  void refused_at_limit(UnixSocket&) override {
    core::logs::binrpc_server().warn(
        "connection limit of {} reached; closing binary-RPC UDS connection", max_connections);
  }

  void accepted(UnixSocket socket, net::Admission admission) override {
    asio::co_spawn(socket.get_executor(),
                   serve_socket(std::move(admission), std::move(socket), shared, open_connections),
                   [](std::exception_ptr failure) { net::log_task_failure(kUdsLog, failure); });
  }

  void loop_ended() override {
    core::logs::binrpc_server().info("Binary-RPC UDS server on {} shutting down", path);
    // Stopping the set also marks it, so connections registered after the loop has ended are
    // stopped as they arrive.
    open_connections->stop_all();
  }

  std::shared_ptr<ListenerShared> shared;
  ServerSettings settings;
  // The listener's connections, which end with it.
  std::shared_ptr<ConnectionSet> open_connections = std::make_shared<ConnectionSet>();
};

void TcpCore::accepted(tcp::socket socket, net::Admission admission) {
  const asio::ip::address key = peer_key(socket);
  {
    core::LockGuard lock(peers_mutex);
    const auto found = peers.find(key);
    const std::size_t open = found == peers.end() ? 0 : found->second;
    // With the default limit of 10, a peer with 10 open connections has its 11th closed here
    // before any frame is read, and its count is left at 10.
    if (open >= settings.max_connections_per_peer) {
      core::logs::binrpc_channel_filter().info(
          "At open channel limit channel_filter_key={} open_channels={} max_open_channels={}",
          key.to_string(), open, settings.max_connections_per_peer);
      std::error_code ignored;
      socket.close(ignored);
      return;
    }
    // The count rises before the coroutine is spawned, so concurrent accepts from one peer see
    // each other's connections under the lock.
    peers[key] = open + 1;
    core::logs::binrpc_channel_filter().trace(
        "Opening channel channel_filter_key={} open_channels={} max_open_channels={}",
        key.to_string(), open + 1, settings.max_connections_per_peer);
  }
  std::error_code nodelay_ec;
  // A failure to set no-delay is ignored, and the connection is served regardless.
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  // The completion handler holds self, so the core outlives a dropped handle until the count is
  // lowered. The handler runs whether the coroutine returns or throws, so each counted connection
  // is uncounted once.
  auto self = std::static_pointer_cast<TcpCore>(shared_from_this());
  auto executor = socket.get_executor();
  // No ConnectionSet is passed, so TCP connections are not stopped with the listener.
  asio::co_spawn(executor, serve_socket(std::move(admission), std::move(socket), shared, nullptr),
                 [self, key](std::exception_ptr failure) {
                   net::log_task_failure(kTcpLog, failure);
                   self->connection_ended(key);
                 });
}

void TcpCore::connection_ended(const asio::ip::address& key) {
  core::LockGuard lock(peers_mutex);
  const auto it = peers.find(key);
  // The count is decremented first, and the entry is erased only at zero, so the map holds only
  // peers with open connections. A key that is absent is ignored.
  if (it == peers.end() || --it->second > 0) return;
  peers.erase(it);
  core::logs::binrpc_channel_filter().debug("All channels dropped channel_filter_key={}",
                                            key.to_string());
}

}  // namespace

asio::awaitable<std::expected<TcpServerHandle, ServerError>> start_binrpc_tcp_server(
    tcp::endpoint address, KelvarnApiService service, AuthMode auth_mode, ServerSettings settings) {
  const auto executor = co_await asio::this_coro::executor;
  auto shared =
      std::make_shared<ListenerShared>(std::move(service), auth_mode, settings.execution_limit);
  auto core = std::make_shared<TcpCore>(executor, std::move(shared), std::move(settings));
  const std::string requested = net::format_tcp_endpoint(address);
  if (auto ec = net::listen_tcp(*core, address)) {
    co_return std::unexpected(
        ServerError::bind(fmt::format("binary-RPC TCP listen at {}", requested), ec));
  }
  // The endpoint actually bound is recorded; it differs from address when a port of 0 was asked
  // for.
  std::error_code local_ec;
  core->local = core->acceptor.local_endpoint(local_ec);
  if (local_ec) co_return std::unexpected(ServerError::bind("resolve local address", local_ec));
  core::logs::binrpc_server().info("Kelvarn binary-RPC server listening on {}", requested);
  // The loop starts only after listening and reading the local endpoint succeed. On either failure
  // the core is dropped without accepting.
  net::start_accept_loop<tcp>(core);
  co_return TcpServerHandle(std::move(core));
}

asio::awaitable<std::expected<UdsServerHandle, ServerError>> start_binrpc_uds_server(
    std::string socket_path, KelvarnApiService service, AuthMode auth_mode,
    ServerSettings settings) {
  const auto executor = co_await asio::this_coro::executor;
  // These messages give context to failures of, in turn, creating the directory, clearing a stale
  // socket, and listening.
  const net::UnixSocketContexts contexts{
      fmt::format("cannot create the directory of the binary-RPC socket {}", socket_path),
      fmt::format("cannot clear a stale binary-RPC socket at {}", socket_path),
      fmt::format("binary-RPC UDS listen at {}", socket_path)};
  auto shared =
      std::make_shared<ListenerShared>(std::move(service), auth_mode, settings.execution_limit);
  auto core =
      std::make_shared<UdsCore>(executor, socket_path, std::move(shared), std::move(settings));
  auto bound = net::bind_unix_socket(*core, contexts);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  core::logs::binrpc_server().info("Kelvarn binary-RPC UDS server listening on {}", socket_path);
  net::start_accept_loop<asio::local::stream_protocol>(core);
  co_return UdsServerHandle(std::move(core));
}

}  // namespace kelvarn::api::binrpc
