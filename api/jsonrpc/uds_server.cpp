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
#include "api/net/unix_socket.hpp"
#include "core/log.hpp"
#include "core/runtime/async_semaphore.hpp"
#include "core/runtime/deadline.hpp"

namespace kelvarn::api {

namespace {

using asio::experimental::as_tuple;
using UnixSocket = asio::local::stream_protocol::socket;

constexpr std::string_view kLogTarget = "kelvarn_api::jsonrpc::uds";
spdlog::logger& log() {
  return core::log_target(kLogTarget);
}

}  // namespace

namespace detail {

constexpr net::ListenerLog kListenerLog{kLogTarget, "UDS accept error",
                                        "JSON-RPC UDS server shutting down", "UDS connection"};

struct UdsServerCore final : net::PathListener {
  UdsServerCore(const asio::any_io_executor& ex, std::string p,
                std::shared_ptr<const JsonRpcState> st, UdsServerSettings s)
      : net::PathListener(ex, kListenerLog, std::move(p)),
        state(std::move(st)),
        settings(std::move(s)),
        permits(settings.max_connections) {
    connection_executor = settings.connection_executor;
  }

  void accepted(UnixSocket socket) override;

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

asio::awaitable<std::expected<UdsServerHandle, ServerError>> start_jsonrpc_uds_server(
    std::string_view socket_path, KelvarnApiService service, AuthMode auth_mode,
    UdsServerSettings settings) {
  const std::string path(socket_path);
  const auto executor = co_await asio::this_coro::executor;
  const net::UnixSocketContexts contexts{"cannot create socket directory",
                                         "cannot remove stale socket",
                                         fmt::format("UDS bind at {}", path)};
  auto state = std::make_shared<const JsonRpcState>(std::move(service), auth_mode);
  auto core =
      std::make_shared<UdsServerCore>(executor, path, std::move(state), std::move(settings));
  auto bound = net::bind_unix_socket(*core, contexts);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  if (*bound) log().debug("Removed stale socket at {}", path);

  log().info("Kelvarn JSON-RPC UDS server listening on {} (KLAR {}, max_conns={})", path, "off",
             core->settings.max_connections);
  net::start_accept_loop<asio::local::stream_protocol>(core);
  co_return UdsServerHandle(std::move(core));
}

}  // namespace kelvarn::api
