/*
 * Runs the JSON-RPC server on a Unix domain socket: binds the path, starts accepting, and serves
 * each accepted connection in its own coroutine. A connection is read only once it holds a permit
 * from a semaphore sized by max_connections. Until then it waits, and one that sends nothing
 * within the routing time-out is closed. serve_routed looks at the first input to close, negotiate
 * a protocol, serve plain NDJSON lines, or run an NDJSON or framed KLAR handshake that serve_klar
 * completes within the routing deadline. The FrontEnd, settings and permits live in one
 * UdsServerCore that the listener shares with every connection coroutine.
 */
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
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "api/jsonrpc/klar_phase3.hpp"
#include "api/jsonrpc/line_exchange.hpp"
#include "api/net/listener.hpp"
#include "api/net/stream_io.hpp"
#include "api/net/uds_routing.hpp"
#include "api/net/unix_socket.hpp"
#include "core/klar/responder.hpp"
#include "core/log_targets.hpp"
#include "core/net/socket_stream.hpp"
#include "core/runtime/async_semaphore.hpp"
#include "core/runtime/deadline.hpp"

namespace kelvarn::api {

namespace {

using asio::experimental::as_tuple;
using UnixSocket = asio::local::stream_protocol::socket;

}  // namespace

namespace detail {

// The log target and the texts the listener uses for accept errors, shutdown and connection
// failures.
constexpr net::ListenerLog kListenerLog{core::logs::jsonrpc_uds.name, "UDS accept error",
                                        "JSON-RPC UDS server shutting down", "UDS connection"};

// Held by shared_ptr, and each connection coroutine keeps a copy, so state, settings and permits
// stay alive while connections run.
struct UdsServerCore final : net::PathListener {
  UdsServerCore(const asio::any_io_executor& ex, std::string p, std::shared_ptr<const FrontEnd> st,
                UdsServerSettings s)
      : net::PathListener(ex, kListenerLog, std::move(p)),
        state(std::move(st)),
        settings(std::move(s)),
        permits(settings.max_connections) {
    // The listener is configured with served plus waiting, e.g. 8 + 4 = 12, while permits counts
    // only the 8 that may be read at once.
    configure(settings, settings.max_connections + settings.max_waiting);
  }

  void accepted(UnixSocket socket, net::Admission admission) override;
  // Only logs the two limits that together were reached.
  void refused_at_limit(UnixSocket&) override {
    core::logs::jsonrpc_uds().warn(
        "connection limit of {} served and {} waiting reached; closing UDS connection",
        settings.max_connections, settings.max_waiting);
  }

  std::shared_ptr<const FrontEnd> state;
  UdsServerSettings settings;
  // Initialised from settings.max_connections; this works because members initialise in
  // declaration order and settings is declared above.
  core::AsyncSemaphore permits;
};

}  // namespace detail

namespace {

using detail::UdsServerCore;

// Runs a KLAR handshake within the routing deadline, then the post-handshake
// loop. A failed or unfinished handshake closes the connection after a WARN
// that opens with `failed_text`.
asio::awaitable<ConnectionOutcome> serve_klar(
    asio::awaitable<core::Result<core::klar::HandshakeOutcome>> handshake,
    std::string_view failed_text, std::string_view authenticated_text, BufferedReader& reader,
    ByteStream& stream, const UdsServerCore& core, std::chrono::steady_clock::time_point deadline) {
  // before_deadline gives nothing when the deadline passes first, and otherwise the handshake's
  // own Result, hence the two checks below.
  auto within = co_await core::before_deadline(deadline, std::move(handshake));
  if (!within) {
    core::logs::jsonrpc_uds().warn("{}: not completed within {} ms", failed_text,
                                   core.settings.routing_timeout.count());
    co_return ConnectionOutcome{};
  }
  // The handshake ended in time but failed.
  if (!*within) {
    core::logs::jsonrpc_uds().warn("{}: {}", failed_text, within->error().to_string());
    co_return ConnectionOutcome{};
  }
  core::klar::HandshakeOutcome outcome = std::move(**within);
  core::logs::jsonrpc_uds().debug("{}: session={}, cipher={}", authenticated_text,
                                  outcome.session_id, outcome.cipher);
  // The same reader and stream go on to carry the post-handshake loop against the shared FrontEnd.
  co_return co_await serve_klar_phase3(std::move(outcome), reader, stream, *core.state);
}

asio::awaitable<ConnectionOutcome> serve_routed(ByteStream& stream, BufferedReader& reader,
                                                const UdsServerCore& core,
                                                std::chrono::steady_clock::time_point routed_by) {
  // The deadline moves on by any time the first line waits for memory, for
  // the handshake and the negotiation line as well.
  BufferedReader::Deadline by = routed_by;
  auto routed = co_await route_connection(stream, reader, &by);
  // Taken after routing, so negotiation and the handshakes use the deadline as route_connection
  // left it, not routed_by.
  const auto deadline = *by;
  // Only a routing time-out gets this WARN and a plain outcome; any other stream error becomes the
  // outcome through from_io.
  if (!routed && routed.error() == StreamErrc::message_timeout) {
    core::logs::jsonrpc_uds().warn("UDS connection sent nothing routable within {} ms; closing",
                                   core.settings.routing_timeout.count());
    co_return ConnectionOutcome{};
  }
  if (!routed) co_return from_io(std::unexpected(routed.error()));
  Route& route = *routed;
  const auto& klar = core.settings.klar;
  const core::klar::KlarEnvironment& env = core.settings.klar_env;

  switch (route.kind) {
    case Route::Kind::Close:
      co_return ConnectionOutcome{};
    case Route::Kind::Negotiate: {
      // Built once and pointed to by every negotiation context.
      static const ProtocolServer jsonrpc = serve_negotiated_jsonrpc;
      NegotiationContext context;
      context.jsonrpc = &jsonrpc;
      // The binrpc setting is offered only when it tests true; otherwise the negotiation sees
      // null.
      context.binrpc = core.settings.binrpc ? &core.settings.binrpc : nullptr;
      context.klar_configured = klar.has_value();
      context.line_deadline = deadline;
      std::string consumed = "P";
      auto negotiated =
          co_await negotiate_protocol(stream, std::move(consumed), *core.state, context);
      co_return from_io(negotiated);
    }
    case Route::Kind::NdJson: {
      // Plain JSON-RPC is still served with KLAR configured; only a WARN is written.
      if (klar) {
        core::logs::jsonrpc_uds().warn(
            "Plain JSON-RPC connection while KLAR is configured \u2014 client should send KLAR "
            "handshake for protected operations");
      }
      // The line routing already read is handed over, so it is not read again.
      auto served =
          co_await serve_ndjson_lines(reader, stream, std::move(route.first_line), *core.state);
      co_return from_io(served);
    }
    case Route::Kind::KlarHello: {
      // A provider named by the environment now serves even when none was
      // configured at start-up.
      std::optional<std::filesystem::path> provider;
      if (klar) {
        provider = klar->provider_socket;
      } else {
        // The callback is asked on each such connection, so the environment is read at connection
        // time, not at start-up.
        provider = env.resolve_provider_socket();
      }
      if (!provider) {
        core::logs::jsonrpc_uds().warn(
            "KLAR NDJSON handshake requested but no provider available; set "
            "KLAR_PROVIDER_SOCKET or SYLVARCH_FAMILY_ID");
        co_return ConnectionOutcome{};
      }
      auto handshake = core::klar::server_handshake_ndjson(
          std::move(*provider), std::move(route.first_line), reader, stream, env);
      co_return co_await serve_klar(std::move(handshake), "KLAR NDJSON handshake failed",
                                    "KLAR NDJSON authenticated", reader, stream, core, deadline);
    }
    case Route::Kind::KlarFramed: {
      // Framed KLAR needs a configured provider and, unlike the NDJSON hello, has no environment
      // fallback.
      if (!klar) {
        core::logs::jsonrpc_uds().debug(
            "UDS connection starts with non-JSON byte and no KLAR config; closing");
        co_return ConnectionOutcome{};
      }
      auto handshake = core::klar::server_handshake(reader, stream, klar->provider_socket, env);
      co_return co_await serve_klar(std::move(handshake),
                                    "KLAR handshake failed, refusing connection",
                                    "KLAR authenticated", reader, stream, core, deadline);
    }
  }
  // Reached only when route.kind holds none of the listed kinds.
  co_return ConnectionOutcome{};
}

// Callbacks left empty read as unset.
core::klar::KlarEnvironment complete_environment(core::klar::KlarEnvironment env) {
  // Each empty callback gets a default that reports nothing, so later code can call all three
  // without testing; callbacks already set are kept.
  if (!env.family_seed) env.family_seed = [] { return std::optional<std::string>(); };
  if (!env.strict_mode) env.strict_mode = [] { return false; };
  if (!env.resolve_provider_socket) {
    env.resolve_provider_socket = [] { return std::optional<std::filesystem::path>(); };
  }
  return env;
}

using Permit = core::AsyncSemaphore::Permit;

// The permit a connection waits for before it is read; nothing when the
// service stops, or the waiting coroutine is cancelled, first.
asio::awaitable<std::optional<Permit>> wait_for_permit(UdsServerCore& core,
                                                       net::Admission& admission) {
  // One local signal gathers two sources, the service stop slot and this coroutine's own slot, so
  // either can end the acquire.
  asio::cancellation_signal cancel;
  const auto forward = [&cancel](asio::cancellation_type type) { cancel.emit(type); };
  asio::cancellation_slot stop = admission.member().stop_slot();
  stop.assign(forward);
  asio::cancellation_slot own = (co_await asio::this_coro::cancellation_state).slot();
  if (own.is_connected()) own.assign(forward);
  std::optional<Permit> permit;
  // A cancelled acquire throws asio::system_error; catching it leaves the result empty instead of
  // failing the connection.
  try {
    permit = co_await core.permits.acquire(cancel.slot());
  } catch (const asio::system_error&) {
  }
  // Both slots are cleared before returning, because forward holds the local signal by reference
  // and must not fire after it is gone.
  stop.clear();
  if (own.is_connected()) own.clear();
  co_return permit;
}

// The permit, waited for as long as it takes by a connection that has sent
// something; one that has sent nothing by the routing time-out after it was
// accepted is closed instead (a silent crowd does not hold the waiting room).
asio::awaitable<std::optional<Permit>> wait_for_turn(UdsServerCore& core, net::Admission& admission,
                                                     const UnixSocket& socket) {
  // The quiet period counts from when waiting starts, which is right after try_acquire fails at
  // acceptance.
  const auto quiet_by = std::chrono::steady_clock::now() + core.settings.routing_timeout;
  auto waited = co_await core::before_deadline(quiet_by, wait_for_permit(core, admission));
  if (waited) co_return std::move(*waited);
  std::error_code ec;
  // With an error code, asio's available() gives 0 on failure, so a failed query closes the
  // connection like an empty socket does.
  if (socket.available(ec) == 0) {
    core::logs::jsonrpc_uds().warn("UDS connection sent nothing routable within {} ms; closing",
                                   core.settings.routing_timeout.count());
    co_return std::nullopt;
  }
  // A client that has sent data waits again, with no time limit.
  co_return co_await wait_for_permit(core, admission);
}

asio::awaitable<void> handle_uds_connection(UnixSocket socket, net::Admission admission,
                                            std::shared_ptr<UdsServerCore> core) {
  // Nothing is read before the permit is held; the routing time-out starts then.
  // A free permit is taken at once, without racing the wait against a timer.
  std::optional<Permit> permit;
  // try_acquire gives a Permit whose owns() is false when none is free, and only then does the
  // waiting path run.
  if (Permit free = core->permits.try_acquire(); free.owns()) {
    permit = std::move(free);
  } else {
    permit = co_await wait_for_turn(*core, admission, socket);
  }
  // No permit, from a stop, cancellation or a silent client, ends the coroutine and the socket
  // closes unread.
  if (!permit) co_return;
  const auto deadline = std::chrono::steady_clock::now() + core->settings.routing_timeout;
  SocketStream<UnixSocket> stream(std::move(socket));
  admission.attach(stream);
  BufferedReader reader(stream);
  auto outcome = co_await serve_routed(stream, reader, *core, deadline);
  // An evicted connection's end was logged by its eviction.
  if (!outcome && !stream.evicted()) {
    core::logs::jsonrpc_uds().warn("UDS connection error: {}", outcome.error());
  }
  // What the last message held goes back before the drain.
  reader.take_message_memory().unanswered();
  // The permit is held until the drain ends, at most kCloseDrainTime.
  co_await close_gracefully(stream);
}

}  // namespace

void detail::UdsServerCore::accepted(UnixSocket socket, net::Admission admission) {
  core::logs::jsonrpc_uds().debug("JSON-RPC UDS connection accepted");
  // The cast is needed because shared_from_this comes from the base; the copy keeps the core alive
  // for the connection.
  auto self = std::static_pointer_cast<UdsServerCore>(shared_from_this());
  // Each loop is run by one thread, so a connection needs no strand.
  auto executor = socket.get_executor();
  asio::co_spawn(executor,
                 handle_uds_connection(std::move(socket), std::move(admission), std::move(self)),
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
  auto state = std::make_shared<FrontEnd>(std::move(service), auth_mode);
  // The FrontEnd records the socket path it serves.
  state->socket_path = path;
  // Completed before the core takes the settings, so its klar_env callbacks are never empty.
  settings.klar_env = complete_environment(std::move(settings.klar_env));
  auto core =
      std::make_shared<UdsServerCore>(executor, path, std::move(state), std::move(settings));
  // bind_unix_socket gives an error, or true when a stale socket had to be removed first.
  auto bound = net::bind_unix_socket(*core, contexts);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  if (*bound) core::logs::jsonrpc_uds().debug("Removed stale socket at {}", path);

  core::logs::jsonrpc_uds().info(
      "Kelvarn JSON-RPC UDS server listening on {} (KLAR {}, max_conns={})", path,
      core->settings.klar ? "required" : "off", core->settings.max_connections);
  // Accepting starts only after a successful bind; the returned handle keeps the core alive.
  net::start_accept_loop<asio::local::stream_protocol>(core);
  co_return UdsServerHandle(std::move(core));
}

}  // namespace kelvarn::api
