#include "api/jsonrpc/uds_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "api/jsonrpc/line_exchange.hpp"
#include "api/jsonrpc/uds_routing.hpp"
#include "api/net/listener.hpp"
#include "api/net/stream_io.hpp"
#include "core/log.hpp"
#include "core/runtime/async_semaphore.hpp"
#include "core/runtime/deadline.hpp"

namespace kelvarn::api {

namespace {

using asio::experimental::as_tuple;
using UnixSocket = asio::local::stream_protocol::socket;

constexpr std::string_view kLogTarget = "kelvarn_api::jsonrpc::uds";
// Longest path a sockaddr_un holds with its terminating NUL.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

spdlog::logger& log() {
  return core::log_target(kLogTarget);
}

std::error_code last_errno() {
  return {errno, std::generic_category()};
}

// Removes the file at `path` when it is a socket. Nothing there is fine; any
// other kind of file is left alone and reported as StreamErrc::not_a_socket.
// Sets `removed` when a socket was removed.
std::error_code remove_stale_socket(const std::string& path, bool& removed) {
  removed = false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::error_code{} : last_errno();
  if (!S_ISSOCK(st.st_mode)) return make_error_code(StreamErrc::not_a_socket);
  if (::unlink(path.c_str()) != 0) return errno == ENOENT ? std::error_code{} : last_errno();
  removed = true;
  return {};
}

}  // namespace

namespace detail {

constexpr net::ListenerLog kListenerLog{kLogTarget, "UDS accept error",
                                        "JSON-RPC UDS server shutting down", "UDS connection"};

struct UdsServerCore final : net::UnixListener {
  UdsServerCore(const asio::any_io_executor& ex, std::string p,
                std::shared_ptr<const JsonRpcState> st, UdsServerSettings s)
      : net::UnixListener(ex, kListenerLog),
        path(std::move(p)),
        state(std::move(st)),
        settings(std::move(s)),
        permits(settings.max_connections) {
    connection_executor = settings.connection_executor;
  }

  void accepted(UnixSocket socket) override;

  std::string path;
  std::shared_ptr<const JsonRpcState> state;
  UdsServerSettings settings;
  core::AsyncSemaphore permits;
};

}  // namespace detail

namespace {

using detail::UdsServerCore;

asio::awaitable<IoResult<void>> serve_routed(ByteStream& stream, BufferedReader& reader,
                                             const UdsServerCore& core,
                                             std::chrono::steady_clock::time_point deadline) {
  auto routing = route_connection(stream, reader);
  auto routed = co_await core::before_deadline(deadline, std::move(routing));
  if (!routed) {
    log().debug("UDS connection sent nothing routable within {} ms; closing",
                core.settings.routing_timeout.count());
    co_return IoResult<void>{};
  }
  if (!*routed) co_return std::unexpected(routed->error());
  Route& route = **routed;

  switch (route.kind) {
    case Route::Kind::Close:
      co_return IoResult<void>{};
    case Route::Kind::Negotiate: {
      NegotiationContext context;
      context.binrpc = core.settings.binrpc ? &core.settings.binrpc : nullptr;
      context.line_deadline = deadline;
      std::string consumed = "P";
      co_return co_await negotiate_protocol(stream, std::move(consumed), *core.state, context);
    }
    case Route::Kind::NdJson:
      co_return co_await serve_ndjson_lines(reader, stream, std::move(route.first_line),
                                            *core.state);
    case Route::Kind::KlarHello:
      // The KLAR responder plugs in here (newline-delimited handshake, then
      // the post-handshake loop). Until then no provider is available.
      log().warn(
          "KLAR NDJSON handshake requested but no provider available; set "
          "KLAR_PROVIDER_SOCKET or SYLVARCH_FAMILY_ID");
      co_return IoResult<void>{};
    case Route::Kind::KlarFramed:
      // The framed KLAR handshake plugs in here, for when provider settings
      // are configured.
      log().debug("UDS connection starts with non-JSON byte and no KLAR config; closing");
      co_return IoResult<void>{};
  }
  co_return IoResult<void>{};
}

asio::awaitable<void> handle_uds_connection(UnixSocket socket,
                                            std::shared_ptr<UdsServerCore> core) {
  // Nothing is read before the permit is held; the routing time-out starts then.
  auto permit = co_await core->permits.acquire();
  const auto deadline = std::chrono::steady_clock::now() + core->settings.routing_timeout;
  SocketStream<UnixSocket> stream(std::move(socket));
  BufferedReader reader(stream);
  auto outcome = co_await serve_routed(stream, reader, *core, deadline);
  if (!outcome) log().warn("UDS connection error: {}", outcome.error().message());
  // The permit is held until the drain ends, at most kCloseDrainTime.
  co_await close_gracefully(stream);
}

}  // namespace

void detail::UdsServerCore::accepted(UnixSocket socket) {
  log().debug("JSON-RPC UDS connection accepted");
  auto self = std::static_pointer_cast<UdsServerCore>(shared_from_this());
  // Each loop is run by one thread, so a connection needs no strand.
  auto executor = socket.get_executor();
  asio::co_spawn(executor, handle_uds_connection(std::move(socket), std::move(self)),
                 [](std::exception_ptr failure) { net::log_task_failure(kListenerLog, failure); });
}

UdsServerHandle::UdsServerHandle(std::shared_ptr<detail::UdsServerCore> core)
    : core_(std::move(core)) {}

UdsServerHandle& UdsServerHandle::operator=(UdsServerHandle&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

UdsServerHandle::~UdsServerHandle() {
  release();
}

void UdsServerHandle::release() {
  if (!core_) return;
  bool removed = false;
  (void)remove_stale_socket(core_->path, removed);
  stop();
  core_.reset();
}

const std::string& UdsServerHandle::socket_path() const {
  static const std::string none;
  return core_ ? core_->path : none;
}

void UdsServerHandle::stop() const { net::UnixListener::stop(core_); }

bool UdsServerHandle::done() const { return net::UnixListener::is_done(core_); }

asio::awaitable<bool> UdsServerHandle::wait_done() const {
  // The handle may go while this waits: the core is held by the wait.
  return net::UnixListener::wait_done(core_);
}

asio::awaitable<std::expected<UdsServerHandle, ServerError>> start_jsonrpc_uds_server(
    std::string_view socket_path, KelvarnApiService service, AuthMode auth_mode,
    UdsServerSettings settings) {
  const std::string path(socket_path);
  const auto executor = co_await asio::this_coro::executor;
  const std::string bind_context = fmt::format("UDS bind at {}", path);
  // An empty path would bind an automatic abstract name, one with a NUL would
  // name another file than the one prepared.
  if (path.empty() || path.find('\0') != std::string::npos) {
    co_return std::unexpected(
        ServerError::bind(bind_context, std::make_error_code(std::errc::invalid_argument)));
  }

  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) co_return std::unexpected(ServerError::bind("cannot create socket directory", ec));
  }

  bool removed = false;
  if (auto ec = remove_stale_socket(path, removed)) {
    co_return std::unexpected(ServerError::bind("cannot remove stale socket", ec));
  }
  if (removed) log().debug("Removed stale socket at {}", path);

  auto state = std::make_shared<const JsonRpcState>(std::move(service), auth_mode);
  auto core =
      std::make_shared<UdsServerCore>(executor, path, std::move(state), std::move(settings));
  if (path.size() > kMaxSocketPath) {
    co_return std::unexpected(
        ServerError::bind(bind_context, make_error_code(std::errc::filename_too_long)));
  }
  std::error_code ec;
  const asio::local::stream_protocol::endpoint endpoint(path);
  core->acceptor.open(endpoint.protocol(), ec);
  if (!ec) core->acceptor.bind(endpoint, ec);
  if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(ServerError::bind(bind_context, ec));

  log().info("Kelvarn JSON-RPC UDS server listening on {} (KLAR {}, max_conns={})", path, "off",
             core->settings.max_connections);
  net::start_accept_loop<asio::local::stream_protocol>(core);
  co_return UdsServerHandle(std::move(core));
}

}  // namespace kelvarn::api
