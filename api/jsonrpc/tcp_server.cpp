#include "api/jsonrpc/tcp_server.hpp"

#include "api/jsonrpc/listener_core.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <string>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "api/jsonrpc/line_exchange.hpp"
#include "api/jsonrpc/server_signals.hpp"
#include "api/jsonrpc/stream_io.hpp"
#include "core/log.hpp"

namespace kelvarn::api {

namespace {

using asio::experimental::as_tuple;
using asio::ip::tcp;

constexpr std::string_view kLogTarget = "kelvarn_api::jsonrpc::server";
constexpr int kBacklog = 128;
constexpr std::chrono::milliseconds kAcceptErrorPause{100};

spdlog::logger& log() {
  return core::log_target(kLogTarget);
}

// "1.2.3.4:80" or "[::1]:80".
std::string format_endpoint(const tcp::endpoint& ep) {
  const auto address = ep.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), ep.port());
  return fmt::format("{}:{}", address.to_string(), ep.port());
}

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "{host}:{port}" at its last colon; a bracketed host loses its brackets.
IoResult<HostPort> split_host_port(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(make_error_code(StreamErrc::invalid_socket_address));
  }
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned value = 0;
  bool ok = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') ok = false;
    if (ok) value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok || value > 65535) return std::unexpected(make_error_code(StreamErrc::invalid_port));
  return HostPort{std::string(host), std::string(port)};
}

void log_task_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log().error("JSON-RPC connection task failed: {}", e.what());
  } catch (...) {
    log().error("JSON-RPC connection task failed");
  }
}

}  // namespace

namespace detail {

struct TcpServerCore {
  TcpServerCore(const asio::any_io_executor& ex, std::shared_ptr<const JsonRpcState> st,
                TcpServerSettings s)
      : executor(ex), acceptor(ex), pause(ex), state(std::move(st)), settings(s) {}

  asio::any_io_executor executor;
  tcp::acceptor acceptor;  // used on the executor only
  asio::steady_timer pause;
  tcp::endpoint local;
  std::shared_ptr<const JsonRpcState> state;
  TcpServerSettings settings;
  bool stop_requested = false;  // executor only
  std::atomic<std::size_t> active{0};
  OneShotSignal done;
};

}  // namespace detail

namespace {

using detail::TcpServerCore;

// Counts one open connection for as long as it lives.
class ActiveConnection {
 public:
  explicit ActiveConnection(std::shared_ptr<TcpServerCore> core) : core_(std::move(core)) {
    ++core_->active;
  }
  ActiveConnection(const ActiveConnection&) = delete;
  ActiveConnection& operator=(const ActiveConnection&) = delete;
  ~ActiveConnection() { --core_->active; }

 private:
  std::shared_ptr<TcpServerCore> core_;
};

asio::awaitable<void> handle_tcp_connection(tcp::socket socket,
                                            std::shared_ptr<const JsonRpcState> state) {
  SocketStream<tcp::socket> stream(std::move(socket));
  BufferedReader reader(stream);
  std::string first_line;
  IoResult<void> outcome = co_await reader.read_line(first_line);
  if (outcome) {
    outcome = co_await serve_ndjson_lines(reader, stream, std::move(first_line), *state);
  }
  if (!outcome) log().warn("connection error: {}", outcome.error().message());
  // The connection slot is held until the drain ends, at most kCloseDrainTime.
  co_await close_gracefully(stream);
}

asio::awaitable<void> serve_counted(std::shared_ptr<ActiveConnection> slot, tcp::socket socket,
                                    std::shared_ptr<const JsonRpcState> state) {
  (void)slot;  // held until the connection ends
  co_await handle_tcp_connection(std::move(socket), std::move(state));
}

asio::awaitable<void> run_jsonrpc_tcp_accept_loop(std::shared_ptr<TcpServerCore> core) {
  while (!core->stop_requested) {
    // Each loop is run by one thread, so a connection needs no strand.
    auto connection_executor =
        core->settings.connection_executor ? core->settings.connection_executor() : core->executor;
    auto [ec, socket] =
        co_await core->acceptor.async_accept(connection_executor, as_tuple(asio::use_awaitable));
    if (core->stop_requested) break;
    if (ec) {
      log().warn("accept error: {}", ec.message());
      core->pause.expires_after(kAcceptErrorPause);
      co_await core->pause.async_wait(as_tuple(asio::use_awaitable));
      continue;
    }
    std::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    const std::string peer_text = peer_ec ? std::string("unknown peer") : format_endpoint(peer);
    if (core->active.load() >= core->settings.max_connections) {
      log().warn("connection limit of {} reached; closing connection from {}",
                 core->settings.max_connections, peer_text);
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    std::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    if (nodelay_ec) log().warn("TCP_NODELAY failed for {}: {}", peer_text, nodelay_ec.message());
    log().debug("JSON-RPC connection from {}", peer_text);
    auto slot = std::make_shared<ActiveConnection>(core);
    asio::co_spawn(connection_executor,
                   serve_counted(std::move(slot), std::move(socket), core->state),
                   log_task_failure);
  }
  log().info("JSON-RPC server shutting down");
  std::error_code ignored;
  core->acceptor.close(ignored);
  core->done.set();
}

}  // namespace

TcpServerHandle::TcpServerHandle(std::shared_ptr<detail::TcpServerCore> core)
    : core_(std::move(core)) {}

TcpServerHandle& TcpServerHandle::operator=(TcpServerHandle&& other) noexcept {
  if (this != &other) {
    stop();
    core_ = std::move(other.core_);
  }
  return *this;
}

TcpServerHandle::~TcpServerHandle() {
  stop();
}

asio::ip::tcp::endpoint TcpServerHandle::local_endpoint() const {
  return core_ ? core_->local : asio::ip::tcp::endpoint{};
}

void TcpServerHandle::stop() const { detail::stop_listener(core_); }

bool TcpServerHandle::done() const { return detail::listener_done(core_); }

asio::awaitable<bool> TcpServerHandle::wait_done() const {
  // The handle may go while this waits: the core is held by the wait.
  return detail::wait_listener_done(core_);
}

asio::awaitable<std::expected<TcpServerHandle, ServerError>> start_jsonrpc_tcp_server(
    std::string_view address_text, KelvarnApiService service, AuthMode auth_mode,
    TcpServerSettings settings) {
  const std::string address(address_text);
  const auto executor = co_await asio::this_coro::executor;
  const std::string bind_context = fmt::format("TCP bind at {}", address);

  auto host_port = split_host_port(address);
  if (!host_port) co_return std::unexpected(ServerError::bind(bind_context, host_port.error()));
  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(host_port->host, host_port->port,
                                                                 tcp::resolver::numeric_service,
                                                                 as_tuple(asio::use_awaitable));
  if (resolve_ec) co_return std::unexpected(ServerError::bind(bind_context, resolve_ec));

  auto state = std::make_shared<const JsonRpcState>(std::move(service), auth_mode);
  auto core = std::make_shared<TcpServerCore>(executor, std::move(state), settings);
  std::error_code bind_ec = make_error_code(StreamErrc::unresolved_address);
  for (const auto& entry : endpoints) {
    std::error_code ec;
    core->acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) core->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) core->acceptor.bind(entry.endpoint(), ec);
    if (!ec) core->acceptor.listen(kBacklog, ec);
    if (!ec) {
      bind_ec.clear();
      break;
    }
    bind_ec = ec;
    std::error_code ignored;
    core->acceptor.close(ignored);
  }
  if (bind_ec) co_return std::unexpected(ServerError::bind(bind_context, bind_ec));

  std::error_code local_ec;
  core->local = core->acceptor.local_endpoint(local_ec);
  if (local_ec) co_return std::unexpected(ServerError::bind("resolve local address", local_ec));

  log().info("Kelvarn JSON-RPC server listening on http://{}", format_endpoint(core->local));
  asio::co_spawn(core->executor, run_jsonrpc_tcp_accept_loop(core), log_task_failure);
  co_return TcpServerHandle(std::move(core));
}

}  // namespace kelvarn::api
