/*
 * Starts a TCP listener that serves JSON-RPC. start_jsonrpc_tcp_server checks and resolves the
 * "{host}:{port}" text, binds the first resolved endpoint that accepts, reads back the bound local
 * endpoint and then starts the shared accept loop. TcpServerCore plugs into net::BoundTcpListener:
 * the loop calls accepted for each admitted socket and refused_at_limit when the connection cap is
 * full. Each accepted socket gets TCP_NODELAY and its own coroutine, which reads the first line
 * under the admission's deadline, passes it with the reader to serve_ndjson_lines, logs failures
 * not caused by eviction, returns message memory and drains before closing. Every connection uses
 * the one FrontEnd the core holds through a shared_ptr.
 */
#include "api/jsonrpc/tcp_server.hpp"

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
#include "api/net/listener.hpp"
#include "api/net/stream_io.hpp"
#include "core/log_targets.hpp"
#include "core/net/socket_stream.hpp"

namespace kelvarn::api {

namespace {

using asio::experimental::as_tuple;
using asio::ip::tcp;

// Both parts stay text because the resolver takes strings; the port has already been checked to be
// digits only.
struct HostPort {
  std::string host;
  std::string port;
};

// Splits "{host}:{port}" at its last colon; a bracketed host loses its brackets.
IoResult<HostPort> split_host_port(std::string_view address) {
  // The last colon is used so colons inside a bracketed IPv6 host stay in the host: "[::1]:8080"
  // splits into "[::1]" and "8080", and the brackets are then removed to give "::1".
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(make_error_code(StreamErrc::invalid_socket_address));
  }
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // At most five digits keeps the value under 100000, so it cannot overflow; digits are added only
  // while every character so far was a digit. "65536" gives 65536 and is refused, "" and "8a" are
  // refused as well.
  unsigned value = 0;
  bool ok = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') ok = false;
    if (ok) value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok || value > 65535) return std::unexpected(make_error_code(StreamErrc::invalid_port));
  // The port goes on as the text received, not as the parsed value, so "0080" reaches the resolver
  // unchanged.
  return HostPort{std::string(host), std::string(port)};
}

// The log target and fixed texts the shared listener code uses for accept errors, shutdown and
// failed connection tasks.
constexpr net::ListenerLog kListenerLog{core::logs::jsonrpc_server.name, "accept error",
                                        "JSON-RPC server shutting down", "JSON-RPC connection"};

}  // namespace

namespace detail {

// The listener the accept loop drives: it holds the FrontEnd every connection is served with and
// the settings it was configured from.
struct TcpServerCore final : net::BoundTcpListener {
  TcpServerCore(const asio::any_io_executor& ex, std::shared_ptr<const FrontEnd> st,
                TcpServerSettings s)
      : net::BoundTcpListener(ex, kListenerLog), state(std::move(st)), settings(std::move(s)) {
    // Configured in the constructor, so the limits are set before any endpoint is bound or any
    // socket accepted.
    configure(settings, settings.max_connections);
  }

  void accepted(tcp::socket socket, net::Admission admission) override;
  void refused_at_limit(tcp::socket& socket) override;

  // Each connection task takes its own copy of this pointer, so the FrontEnd stays alive while any
  // connection still runs.
  std::shared_ptr<const FrontEnd> state;
  TcpServerSettings settings;
};

}  // namespace detail

namespace {

using detail::TcpServerCore;

asio::awaitable<void> handle_tcp_connection(net::Admission admission, tcp::socket socket,
                                            std::shared_ptr<const FrontEnd> state) {
  SocketStream<tcp::socket> stream(std::move(socket));
  admission.attach(stream);
  BufferedReader reader(stream);
  std::string first_line;
  // The first message, an HTTP request's whole header block included, must
  // come within the time limit from the connection's start.
  // Time spent waiting for memory moves it on.
  BufferedReader::Deadline first_message_by = admission.first_message_by();
  // The first line is capped at kMaxMessageSize; if this read fails the connection is not served
  // at all.
  IoResult<void> outcome =
      co_await reader.read_line(first_line, kMaxMessageSize, &first_message_by);
  if (outcome) {
    outcome = co_await serve_ndjson_lines(reader, stream, std::move(first_line), *state,
                                          first_message_by);
  }
  // An evicted connection's end was logged by its eviction.
  if (!outcome && !stream.evicted()) {
    core::logs::jsonrpc_server().warn("connection error: {}", outcome.error().message());
  }
  // What the last message held goes back before the drain.
  reader.take_message_memory().unanswered();
  // The connection slot is held until the drain ends, at most kCloseDrainTime.
  co_await close_gracefully(stream);
}

}  // namespace

// Only logs the refusal with the cap and the peer; this method does not close the socket itself.
void detail::TcpServerCore::refused_at_limit(tcp::socket& socket) {
  core::logs::jsonrpc_server().warn("connection limit of {} reached; closing connection from {}",
                                    max_connections, peer_name(socket));
}

void detail::TcpServerCore::accepted(tcp::socket socket, net::Admission admission) {
  const std::string peer = peer_name(socket);
  std::error_code nodelay_ec;
  // The error_code overload keeps a failed TCP_NODELAY from throwing; the connection is still
  // served without it.
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  if (nodelay_ec)
    core::logs::jsonrpc_server().warn("TCP_NODELAY failed for {}: {}", peer, nodelay_ec.message());
  core::logs::jsonrpc_server().debug("JSON-RPC connection from {}", peer);
  // Each loop is run by one thread, so a connection needs no strand.
  auto executor = socket.get_executor();
  // An exception that escapes the connection task ends only that task and is logged through the
  // listener's log texts.
  asio::co_spawn(executor, handle_tcp_connection(std::move(admission), std::move(socket), state),
                 [](std::exception_ptr failure) { net::log_task_failure(kListenerLog, failure); });
}

asio::awaitable<std::expected<TcpServerHandle, ServerError>> start_jsonrpc_tcp_server(
    std::string_view address_text, KelvarnApiService service, AuthMode auth_mode,
    TcpServerSettings settings) {
  // Copied before the first co_await, since the caller's string_view may not outlive a suspension.
  const std::string address(address_text);
  const auto executor = co_await asio::this_coro::executor;
  const std::string bind_context = fmt::format("TCP bind at {}", address);

  auto host_port = split_host_port(address);
  if (!host_port) co_return std::unexpected(ServerError::bind(bind_context, host_port.error()));
  tcp::resolver resolver(executor);
  // numeric_service makes the resolver read the port as a number and never look it up as a service
  // name.
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(host_port->host, host_port->port,
                                                                 tcp::resolver::numeric_service,
                                                                 as_tuple(asio::use_awaitable));
  if (resolve_ec) co_return std::unexpected(ServerError::bind(bind_context, resolve_ec));

  // Each listener builds its own FrontEnd from the service; the Unix socket path from the settings
  // is copied into it.
  auto state = std::make_shared<FrontEnd>(std::move(service), auth_mode);
  state->socket_path = settings.socket_path;
  auto core = std::make_shared<TcpServerCore>(executor, std::move(state), settings);
  // Starts as unresolved_address so a resolver that returns no endpoints still yields an error.
  std::error_code bind_ec = make_error_code(StreamErrc::unresolved_address);
  // Endpoints are tried in resolver order; the first that binds wins, otherwise the last error is
  // returned.
  for (const auto& entry : endpoints) {
    bind_ec = net::listen_tcp(*core, entry.endpoint());
    if (!bind_ec) break;
  }
  if (bind_ec) co_return std::unexpected(ServerError::bind(bind_context, bind_ec));

  std::error_code local_ec;
  // Read back from the acceptor, so a requested port of 0 shows the port the system chose.
  core->local = core->acceptor.local_endpoint(local_ec);
  if (local_ec) co_return std::unexpected(ServerError::bind("resolve local address", local_ec));

  core::logs::jsonrpc_server().info("Kelvarn JSON-RPC server listening on http://{}",
                                    net::format_tcp_endpoint(core->local));
  // The loop starts only once the local endpoint is recorded; it shares ownership of the core with
  // the returned handle.
  net::start_accept_loop<asio::ip::tcp>(core);
  co_return TcpServerHandle(std::move(core));
}

}  // namespace kelvarn::api
