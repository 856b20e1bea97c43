#include "bin/server/run_server.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "api/binrpc/connection.hpp"
#include "api/binrpc/server.hpp"
#include "api/jsonrpc/auth.hpp"
#include "api/jsonrpc/tcp_server.hpp"
#include "api/jsonrpc/uds_server.hpp"
#include "api/service/kelvarn_api_service.hpp"
#include "api/service/provider_signer.hpp"
#include "bin/cli.hpp"
#include "bin/config/auth_mode.hpp"
#include "bin/config/family.hpp"
#include "bin/config/log_setup.hpp"
#include "bin/config/ports.hpp"
#include "bin/config/settings.hpp"
#include "bin/config/socket_paths.hpp"
#include "bin/server/bind_address.hpp"
#include "bin/server/descriptor_limits.hpp"
#include "bin/server/file_layout.hpp"
#include "bin/server/lifecycle.hpp"
#include "bin/server/service_files.hpp"
#include "bin/server/signing_settings.hpp"
#include "bin/shutdown_signal.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/version.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/deadline.hpp"
#include "core/runtime/first_of.hpp"
#include "core/transport/transport_endpoint.hpp"

namespace kelvarn::bin {

namespace {

spdlog::logger& log() {
  return core::log_target("kelvarn");
}

// How a TCP server task ended: by itself, or with the text of what failed it.
struct TcpTaskEnd {
  enum class Server : std::uint8_t { BinRpc, JsonRpc };
  Server server = Server::JsonRpc;
  bool failed = false;
  std::string failure;  // what failed it, when failed
};

using TcpTaskEnds = asio::experimental::concurrent_channel<void(asio::error_code, TcpTaskEnd)>;

// Starts the JSON-RPC TCP server and serves until its accept loop ends by
// itself or the process ends.
asio::awaitable<void> jsonrpc_tcp_task(asio::ip::tcp::endpoint address,
                                       api::KelvarnApiService service, api::AuthMode auth_mode,
                                       std::string socket_path,
                                       std::shared_ptr<core::OneShotSignal> process_ending,
                                       IoPool& loops,
                                       std::shared_ptr<api::net::ConnectionRegistry> connections,
                                       std::size_t max_connections) {
  const std::string address_text = format_socket_address(address);
  log().info("Starting JSON-RPC server on {}", address_text);
  api::TcpServerSettings settings;
  settings.max_connections = max_connections;
  settings.connection_executor = [&loops] { return loops.next(); };
  settings.connections = std::move(connections);
  settings.socket_path = std::move(socket_path);
  auto started = co_await api::start_jsonrpc_tcp_server(address_text, std::move(service),
                                                        auth_mode, std::move(settings));
  if (!started) {
    log().error("JSON-RPC server error: {}", started.error().to_string());
    co_return;
  }
  const api::TcpServerHandle server = std::move(*started);
  auto loop_ended = core::ignore_value(server.wait_done());
  auto ending = core::ignore_value(process_ending->wait());
  (void)co_await core::first_of(std::move(loop_ended), std::move(ending));
}

// Starts the binary-RPC TCP server and serves until its accept loop ends by
// itself or the process ends.
asio::awaitable<void> binrpc_tcp_task(asio::ip::tcp::endpoint address,
                                      api::KelvarnApiService service, api::AuthMode auth_mode,
                                      std::shared_ptr<core::OneShotSignal> process_ending,
                                      IoPool& loops,
                                      std::shared_ptr<api::net::ConnectionRegistry> connections,
                                      std::size_t max_connections) {
  log().info("Starting binary-RPC server on {}", format_socket_address(address));
  api::binrpc::ServerSettings settings;
  settings.max_connections = max_connections;
  settings.connection_executor = [&loops] { return loops.next(); };
  settings.connections = std::move(connections);
  auto started = co_await api::binrpc::start_binrpc_tcp_server(address, std::move(service),
                                                               auth_mode, std::move(settings));
  if (!started) {
    log().error("binary-RPC server error: {}", started.error().to_string());
    co_return;
  }
  const api::binrpc::TcpServerHandle server = std::move(*started);
  auto loop_ended = core::ignore_value(server.wait_done());
  auto ending = core::ignore_value(process_ending->wait());
  (void)co_await core::first_of(std::move(loop_ended), std::move(ending));
}

std::expected<asio::ip::address, std::string> parse_listen_ip(const std::string& text) {
  if (auto ip = parse_bind_address(text)) return *ip;
  return std::unexpected(std::string("invalid IP address syntax"));
}

// The injected endpoint from TRANSPORT_ENDPOINT, when it holds a valid one.
std::optional<core::TransportEndpoint> read_injected_endpoint(const Env& env) {
  const auto text = env_as_set(env, "TRANSPORT_ENDPOINT");
  if (!text) return std::nullopt;
  auto endpoint = core::read_transport_endpoint(*text);
  if (!endpoint) {
    log().warn("Invalid TRANSPORT_ENDPOINT value: {}", endpoint.error().message);
    return std::nullopt;
  }
  log().info("Transport endpoint injected: {}", endpoint->to_string());
  return std::move(*endpoint);
}

void log_banner(const Env& env, const ServerOptions& options, bool tcp_on,
                const std::string& bind_address) {
  log().info("Kelvarn Standalone Service");
  log().info("  version: {}", core::kServiceVersion);
  if (tcp_on) {
    const std::uint16_t binrpc_port = effective_binrpc_port(options, env);
    const std::uint16_t jsonrpc_port = configured_jsonrpc_port(options, env);
    log().info("  binrpc port: {}", binrpc_port);
    log().info("  JSON-RPC port: {}", jsonrpc_port);
    log().info("  bind address: {}", bind_address);
  } else {
    log().info("  TCP transports disabled (use --port or --binrpc-port to enable)");
  }
  if (options.abstract) {
    log().warn(
        "  --abstract flag accepted but not yet wired (pre-wired for abstract UDS namespace)");
  }
}

// Why the temporary-directory fallback for the socket must not be used, if
// the socket path falls back to it.
asio::awaitable<std::optional<std::string>> check_socket_dir(
    asio::thread_pool& pool, const ServerOptions& options,
    const std::optional<core::TransportEndpoint>& injected, const Env& env) {
  auto dir = temp_fallback_socket_dir(options, injected, env);
  if (!dir) co_return std::nullopt;
  auto job = [dir = *dir] { return prepare_private_dir(dir); };
  auto checked = co_await core::run_blocking(pool, std::move(job));
  std::optional<std::string> reason =
      checked ? std::move(*checked) : std::optional<std::string>(std::move(checked.error().what));
  if (!reason) co_return std::nullopt;
  log().error("Socket directory {} is not used: {}", dir->string(), *reason);
  co_return fmt::format("socket directory {} is not used", dir->string());
}

// How long the shutdown waits for the connections and the background tasks to
// end once they have been told to. A client that does not read, or a call to
// a peer that does not answer, holds the exit no longer than this.
constexpr std::chrono::milliseconds kShutdownGrace{2500};

struct UnixSocketServers {
  std::optional<api::UdsServerHandle> jsonrpc;
  std::optional<api::binrpc::UdsServerHandle> binrpc;
};

// The service's one way down, strictly in this order; each step waits for
// the one before.
asio::awaitable<void> shut_down(const Runtime& runtime, UnixSocketServers& servers,
                                LifecycleManager& lifecycle, const ServiceFiles& files) {
  // 1. The Unix-socket listeners stop accepting, JSON-RPC first. The binary
  //    RPC's Unix-socket connections end with their listener, unanswered.
  if (servers.jsonrpc) servers.jsonrpc->stop();
  if (servers.binrpc) servers.binrpc->stop();
  // 2. The lifecycle stops: its state, the heartbeat, the withdrawals from
  //    LattixAPI and the discovery service.
  co_await lifecycle.stop();
  // 3. The socket files go (JSON-RPC first), then the links and the pid file.
  servers.jsonrpc.reset();
  servers.binrpc.reset();
  co_await remove_service_files(runtime.blocking, files);
  log().info("Kelvarn service stopped");
  // 4. The TCP listeners, which served until now, stop accepting, and the
  //    gate admits nothing more.
  const auto& gate = runtime.connections->gate();
  runtime.background.end();
  gate->close();
  // 5. Every live connection stops reading: each ends once its executing
  //    requests are answered and its answers written.
  runtime.connections->stop_reading_all();
  // 6. The connections and the background tasks leave the gate, or the grace
  //    runs out. The process entry then stops the loops and destroys them,
  //    with whatever still runs.
  auto emptied = gate->wait_empty();
  (void)co_await core::before_deadline(std::chrono::steady_clock::now() + kShutdownGrace,
                                       std::move(emptied));
}

}  // namespace

asio::awaitable<int> run_server(ServerOptions options, Runtime runtime) {
  const Env& env = process_env();

  setup_logging(env);
  const auto injected = read_injected_endpoint(env);
  const bool tcp_on = tcp_switch_on(options, injected, env);
  const std::string bind_address = effective_bind_address(options, injected, env);
  core::exit_on_error(check_insecure_family(env), "Security configuration conflict");
  log_banner(env, options, tcp_on, bind_address);

  // Every connection holds a descriptor: the caps must fit in the limit.
  const std::uint64_t descriptor_limit = raise_descriptor_limit();
  const ConnectionCaps caps = caps_within(ConnectionCaps{}, descriptor_limit, tcp_on);
  if (caps != ConnectionCaps{}) {
    log().info(
        "Connection caps lowered to fit the descriptor limit of {}: JSON-RPC TCP {}, binary-RPC "
        "TCP {}, JSON-RPC UDS {} served and {} waiting, binary-RPC UDS {}",
        descriptor_limit, caps.jsonrpc_tcp, caps.binrpc_tcp, caps.jsonrpc_uds,
        caps.jsonrpc_uds_waiting, caps.binrpc_uds);
  }

  // The store and the ledger service, with the service lock, the KLAR key map
  // and the start instant: one handle that every server shares.
  const api::KelvarnApiService service;

  const std::string socket_path = listener_socket_path(options, injected, env).string();
  LifecycleManager lifecycle(build_lifecycle_config(env, options, tcp_on, bind_address), env,
                             socket_path, runtime.blocking);
  auto lifecycle_started = co_await lifecycle.start();
  core::exit_on_error(std::move(lifecycle_started), "Failed to start lifecycle manager");
  // The start instant is taken once the lifecycle has started.
  service.set_start_time(std::chrono::steady_clock::now());

  // With signing-provider settings, appended entries and session commits are
  // signed through the provider.
  if (auto signing = read_signing_provider_config(env)) {
    service.set_signer(
        std::make_shared<api::ProviderSigner>(std::move(signing), klar_environment(env)));
  }

  // Read once: every front end enforces the same mode.
  const api::AuthMode auth_mode = auth_mode_from_env();

  // TCP servers: each task's end is reported to the main wait.
  auto tcp_ends = std::make_shared<TcpTaskEnds>(runtime.io.get_executor(), 2);
  auto report_end = [tcp_ends](TcpTaskEnd::Server server) {
    return [tcp_ends, server](std::exception_ptr failure) {
      TcpTaskEnd end{server, false, {}};
      if (failure) {
        end.failed = true;
        end.failure = core::failure_text(failure);
      }
      tcp_ends->try_send(asio::error_code{}, std::move(end));
    };
  };
  std::optional<std::uint16_t> binrpc_tcp_port;
  std::optional<std::uint16_t> jsonrpc_tcp_port;
  if (tcp_on) {
    const std::uint16_t binrpc_port = effective_binrpc_port(options, env);
    const std::uint16_t jsonrpc_port = listener_jsonrpc_port(options, injected, env);
    const auto ip = core::exit_on_error(parse_listen_ip(bind_address), "Invalid bind address");
    binrpc_tcp_port = binrpc_port;
    jsonrpc_tcp_port = jsonrpc_port;
    runtime.background.spawn(
        runtime.io,
        binrpc_tcp_task(asio::ip::tcp::endpoint(ip, binrpc_port), service, auth_mode,
                        runtime.background.process_ending(), runtime.loops, runtime.connections,
                        caps.binrpc_tcp),
        report_end(TcpTaskEnd::Server::BinRpc));
    runtime.background.spawn(
        runtime.io,
        jsonrpc_tcp_task(asio::ip::tcp::endpoint(ip, jsonrpc_port), service, auth_mode, socket_path,
                         runtime.background.process_ending(), runtime.loops, runtime.connections,
                         caps.jsonrpc_tcp),
        report_end(TcpTaskEnd::Server::JsonRpc));
  }

  // Read once: the KLAR provider that the Unix-socket handshakes relay to.
  const auto klar = klar_provider_socket_default(env);
  if (klar) {
    log().info("KLAR Phase 2 active: family={}, provider={}", klar->family_id,
               klar->provider_socket.string());
  }
  const std::string binrpc_path = binrpc_socket_path(socket_path);
  const auto unusable_dir = co_await check_socket_dir(runtime.blocking, options, injected, env);

  std::optional<api::UdsServerHandle> uds_server;
  if (unusable_dir) {
    const auto error = api::ServerError::bind("unsafe socket directory",
                                              std::make_error_code(std::errc::permission_denied));
    log().error("Failed to start UDS JSON-RPC server at {}: {}", socket_path, error.to_string());
  } else {
    api::UdsServerSettings settings;
    settings.connection_executor = [&loops = runtime.loops] { return loops.next(); };
    settings.connections = runtime.connections;
    settings.max_connections = caps.jsonrpc_uds;
    settings.max_waiting = caps.jsonrpc_uds_waiting;
    settings.binrpc = &api::binrpc::serve_negotiated_binrpc;
    settings.klar = klar;
    settings.klar_env = klar_environment(env);
    api::KelvarnApiService uds_service = service;
    auto started = co_await api::start_jsonrpc_uds_server(socket_path, std::move(uds_service),
                                                          auth_mode, std::move(settings));
    if (started) {
      log().info("UDS JSON-RPC server listening on {}", socket_path);
      uds_server = std::move(*started);
    } else {
      log().error("Failed to start UDS JSON-RPC server at {}: {}", socket_path,
                  started.error().to_string());
    }
  }
  std::optional<api::binrpc::UdsServerHandle> binrpc_uds_server;
  if (unusable_dir) {
    const auto error = api::ServerError::bind("unsafe socket directory",
                                              std::make_error_code(std::errc::permission_denied));
    log().error("Failed to start binary-RPC UDS server at {}: {}", binrpc_path, error.to_string());
  } else {
    api::binrpc::ServerSettings settings;
    settings.connection_executor = [&loops = runtime.loops] { return loops.next(); };
    settings.connections = runtime.connections;
    settings.max_connections = caps.binrpc_uds;
    auto started = co_await api::binrpc::start_binrpc_uds_server(binrpc_path, service, auth_mode,
                                                                 std::move(settings));
    if (started) {
      log().info("Binary-RPC UDS server listening on {}", binrpc_path);
      binrpc_uds_server = std::move(*started);
    } else {
      log().error("Failed to start binary-RPC UDS server at {}: {}", binrpc_path,
                  started.error().to_string());
    }
  }

  const ServiceFiles files =
      co_await create_service_files(runtime.blocking, socket_path, env, unusable_dir);

  log().info("Kelvarn service started successfully");
  if (binrpc_tcp_port) log().info("  binrpc:     binrpc://{}:{}", bind_address, *binrpc_tcp_port);
  if (jsonrpc_tcp_port) log().info("  JSON-RPC:   http://{}:{}", bind_address, *jsonrpc_tcp_port);
  log().info("  JSON-RPC UDS: {}", socket_path);
  log().info("  binrpc UDS: {}", binrpc_path);

  // Main wait: a signal, or the end of a TCP server task, whichever comes
  // first. A TCP server that ended leaves the service without that front end,
  // so the service stops, with status 1.
  int status = 0;
  auto signalled = std::make_shared<std::atomic<bool>>(false);
  if (!jsonrpc_tcp_port) {
    auto waited = co_await wait_for_shutdown_signal(std::move(signalled));
    if (!waited) log().error("Signal handler error: {}", waited.error().to_string());
  } else {
    std::optional<core::Result<void>> waited;
    std::optional<TcpTaskEnd> ended;
    auto signal_wait = core::store_into(wait_for_shutdown_signal(signalled), waited);
    auto task_end = core::store_into(tcp_ends->async_receive(asio::use_awaitable), ended);
    if (co_await core::first_of(std::move(signal_wait), std::move(task_end)) ==
        core::Ended::First) {
      if (!*waited) log().error("Signal handler error: {}", waited->error().to_string());
    } else {
      status = 1;
      const TcpTaskEnd& end = *ended;
      if (end.failed) {
        if (end.server == TcpTaskEnd::Server::JsonRpc) {
          log().error("JSON-RPC task failed: {}", end.failure);
        } else {
          log().error("binrpc task failed: {}", end.failure);
        }
      }
    }
  }

  UnixSocketServers servers{std::move(uds_server), std::move(binrpc_uds_server)};
  co_await shut_down(runtime, servers, lifecycle, files);
  co_return status;
}

}  // namespace kelvarn::bin
