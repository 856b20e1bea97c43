#include "api/jsonrpc/uds_server.hpp"

#include "api/jsonrpc/listener_core.hpp"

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
#include "api/jsonrpc/server_signals.hpp"
#include "api/jsonrpc/stream_io.hpp"
#include "core/json/source.hpp"
#include "core/log.hpp"

namespace kelvarn::api {

namespace {

using asio::experimental::as_tuple;
using UnixSocket = asio::local::stream_protocol::socket;

constexpr std::string_view kLogTarget = "kelvarn_api::jsonrpc::uds";
constexpr std::chrono::milliseconds kAcceptErrorPause{100};
// Longest path a sockaddr_un holds with its terminating NUL.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

spdlog::logger& log() {
  return core::log_target(kLogTarget);
}

void log_task_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log().error("UDS connection task failed: {}", e.what());
  } catch (...) {
    log().error("UDS connection task failed");
  }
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

// The label of a preamble's signal byte, or null when the byte is no signal.
const char* signal_label(std::uint8_t byte) {
  switch (byte) {
    case 0xEC:
      return "0xEC";
    case 0xED:
      return "0xED";
    case 0xEE:
      return "0xEE";
    default:
      return nullptr;
  }
}

// Whether the first line of a "{" connection opens a KLAR handshake: it names
// "protocol" and "klar" (each in double quotes) and is a JSON object with no
// top-level "method", so a request whose values mention both is still served.
bool is_klar_hello(std::string_view line) {
  const std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty() || trimmed.front() != '{') return false;
  if (trimmed.find("\"protocol\"") == std::string_view::npos ||
      trimmed.find("\"klar\"") == std::string_view::npos) {
    return false;
  }
  core::json::ReadError error;
  const auto value = core::json::parse_json(trimmed, error);
  return value && value->is_object() && !value->contains("method");
}

// Where routing sends a connection.
struct Route {
  enum class Kind : std::uint8_t { Close, Negotiate, NdJson, KlarHello, KlarFramed };
  Kind kind = Kind::Close;
  std::string first_line;  // NdJson and KlarHello
};

// Reads the optional preamble and the first byte, and for "{" the first line.
// Single bytes come straight from the socket, so nothing a later layer needs
// is taken: the "P" is handed to the negotiation, the peeked byte stays in the
// reader.
asio::awaitable<IoResult<Route>> route_connection(ByteStream& stream, BufferedReader& reader) {
  std::uint8_t byte = 0;
  auto n = co_await stream.read_some(asio::buffer(&byte, 1));
  if (!n) co_return std::unexpected(n.error());
  std::string prefix;
  if (*n == 1) {
    if (const char* label = signal_label(byte)) {
      std::uint8_t version = 0;
      auto v = co_await stream.read_some(asio::buffer(&version, 1));
      // A missing version byte is ignored; routing goes on with what follows.
      if (v && *v == 1) {
        log().trace("genetics signal consumed signal={} version={}", label, version);
        auto m = co_await stream.read_some(asio::buffer(&byte, 1));
        if (!m) co_return std::unexpected(m.error());
        if (*m == 1) prefix.push_back(static_cast<char>(byte));
      }
    } else {
      prefix.push_back(static_cast<char>(byte));
    }
  }
  if (prefix == "P") co_return Route{Route::Kind::Negotiate, {}};

  reader.prime(prefix);
  auto first = co_await reader.peek();
  if (!first) co_return std::unexpected(first.error());
  if (!*first) co_return Route{};
  if (**first != '{') co_return Route{Route::Kind::KlarFramed, {}};

  std::string line;
  auto read = co_await reader.read_line(line);
  if (!read) co_return std::unexpected(read.error());
  const auto kind = is_klar_hello(line) ? Route::Kind::KlarHello : Route::Kind::NdJson;
  co_return Route{kind, std::move(line)};
}

}  // namespace

namespace detail {

struct UdsServerCore {
  UdsServerCore(const asio::any_io_executor& ex, std::string p,
                std::shared_ptr<const JsonRpcState> st, UdsServerSettings s)
      : executor(ex),
        acceptor(ex),
        pause(ex),
        path(std::move(p)),
        state(std::move(st)),
        settings(std::move(s)),
        permits(settings.max_connections) {}

  asio::any_io_executor executor;
  asio::local::stream_protocol::acceptor acceptor;  // used on the executor only
  asio::steady_timer pause;
  std::string path;
  std::shared_ptr<const JsonRpcState> state;
  UdsServerSettings settings;
  AsyncSemaphore permits;
  bool stop_requested = false;  // executor only
  OneShotSignal done;
};

}  // namespace detail

namespace {

using detail::UdsServerCore;

asio::awaitable<IoResult<void>> serve_routed(ByteStream& stream, BufferedReader& reader,
                                             const UdsServerCore& core,
                                             std::chrono::steady_clock::time_point deadline) {
  auto routing = route_connection(stream, reader);
  auto routed = co_await before_deadline(deadline, std::move(routing));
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
  stream.shutdown_send();
}

asio::awaitable<void> run_jsonrpc_uds_accept_loop(std::shared_ptr<UdsServerCore> core) {
  while (!core->stop_requested) {
    // Each loop is run by one thread, so a connection needs no strand.
    auto connection_executor =
        core->settings.connection_executor ? core->settings.connection_executor() : core->executor;
    auto [ec, socket] =
        co_await core->acceptor.async_accept(connection_executor, as_tuple(asio::use_awaitable));
    if (core->stop_requested) break;
    if (ec) {
      log().warn("UDS accept error: {}", ec.message());
      core->pause.expires_after(kAcceptErrorPause);
      co_await core->pause.async_wait(as_tuple(asio::use_awaitable));
      continue;
    }
    log().debug("JSON-RPC UDS connection accepted");
    asio::co_spawn(connection_executor, handle_uds_connection(std::move(socket), core),
                   log_task_failure);
  }
  log().info("JSON-RPC UDS server shutting down");
  std::error_code ignored;
  core->acceptor.close(ignored);
  core->done.set();
}

}  // namespace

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

void UdsServerHandle::stop() const { detail::stop_listener(core_); }

bool UdsServerHandle::done() const { return detail::listener_done(core_); }

asio::awaitable<bool> UdsServerHandle::wait_done() const {
  // The handle may go while this waits: the core is held by the wait.
  return detail::wait_listener_done(core_);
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
  asio::co_spawn(core->executor, run_jsonrpc_uds_accept_loop(core), log_task_failure);
  co_return UdsServerHandle(std::move(core));
}

}  // namespace kelvarn::api
