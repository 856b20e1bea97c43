/*
 * Runs the standalone service from start to exit and returns its exit status. It reads the
 * environment, decides whether TCP is on and which bind address to use, and lowers the connection
 * caps to fit the descriptor limit. It then starts the lifecycle before any server, followed by
 * the TCP servers and the JSON-RPC and binary-RPC Unix-socket servers, all built from one
 * KelvarnApiService. A failed Unix-socket server is only logged, and the service runs on without
 * it. A failed security check, lifecycle start or bind address ends the process through
 * exit_on_error. After creating the service files it waits in wait_for_stop, marks the service
 * stopping and hands everything to shut_down.
 */
#include "bin/server/run_server.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <asio/ip/address.hpp>

#include "api/binrpc/connection.hpp"
#include "api/binrpc/server.hpp"
#include "api/jsonrpc/auth.hpp"
#include "api/jsonrpc/uds_server.hpp"
#include "api/service/kelvarn_api_service.hpp"
#include "api/service/provider_signer.hpp"
#include "bin/config/auth_mode.hpp"
#include "bin/config/cli.hpp"
#include "bin/config/family.hpp"
#include "bin/config/log_setup.hpp"
#include "bin/config/ports.hpp"
#include "bin/config/settings.hpp"
#include "bin/config/socket_paths.hpp"
#include "bin/server/bind_address.hpp"
#include "bin/server/descriptor_limits.hpp"
#include "bin/server/file_layout.hpp"
#include "bin/server/lifecycle.hpp"
#include "bin/server/main_wait.hpp"
#include "bin/server/service_files.hpp"
#include "bin/server/signing_settings.hpp"
#include "bin/server/tcp_tasks.hpp"
#include "core/error.hpp"
#include "core/log_targets.hpp"
#include "core/runtime/blocking.hpp"
#include "core/transport/transport_endpoint.hpp"
#include "core/version.hpp"

namespace kelvarn::bin {

namespace {

// Turns a failed parse into an error message that exit_on_error can report for the bind address.
std::expected<asio::ip::address, std::string> parse_listen_ip(const std::string& text) {
  if (auto ip = parse_bind_address(text)) return *ip;
  return std::unexpected(std::string("invalid IP address syntax"));
}

// The injected endpoint from TRANSPORT_ENDPOINT, when it holds a valid one.
std::optional<core::TransportEndpoint> read_injected_endpoint(const Env& env) {
  const auto text = env_as_set(env, "TRANSPORT_ENDPOINT");
  if (!text) return std::nullopt;
  auto endpoint = core::read_transport_endpoint(*text);
  // An invalid value is logged and then treated as absent, so the service starts without an
  // injected endpoint.
  if (!endpoint) {
    core::logs::service().warn("Invalid TRANSPORT_ENDPOINT value: {}", endpoint.error().message);
    return std::nullopt;
  }
  core::logs::service().info("Transport endpoint injected: {}", endpoint->to_string());
  return std::move(*endpoint);
}

void log_banner(const Env& env, const ServerOptions& options, bool tcp_on,
                const std::string& bind_address) {
  core::logs::service().info("Kelvarn Standalone Service");
  core::logs::service().info("  version: {}", core::kServiceVersion);
  if (tcp_on) {
    // The port lines appear only when TCP is on. Otherwise the banner says how to enable it.
    const std::uint16_t binrpc_port = effective_binrpc_port(options, env);
    const std::uint16_t jsonrpc_port = configured_jsonrpc_port(options, env);
    core::logs::service().info("  binrpc port: {}", binrpc_port);
    core::logs::service().info("  JSON-RPC port: {}", jsonrpc_port);
    core::logs::service().info("  bind address: {}", bind_address);
  } else {
    core::logs::service().info("  TCP transports disabled (use --port or --binrpc-port to enable)");
  }
  // The flag only produces this warning; nothing else in this function reads it.
  if (options.abstract) {
    core::logs::service().warn(
        "  --abstract flag accepted but not yet wired (pre-wired for abstract UDS namespace)");
  }
}

// Why the temporary-directory fallback for the socket must not be used, if
// the socket path falls back to it.
asio::awaitable<std::optional<std::string>> check_socket_dir(
    asio::thread_pool& pool, const ServerOptions& options,
    const std::optional<core::TransportEndpoint>& injected, const Env& env) {
  // No fallback directory means the socket path lies elsewhere, and nothing is checked.
  auto dir = temp_fallback_socket_dir(options, injected, env);
  if (!dir) co_return std::nullopt;
  // The directory is captured by value for the job, which prepares it on the blocking pool rather
  // than the calling loop.
  auto job = [dir = *dir] { return prepare_private_dir(dir); };
  auto checked = co_await core::run_blocking(pool, std::move(job));
  // The check gives an optional refusal reason. A failure to run the check also counts as a
  // reason, so that directory is then refused.
  std::optional<std::string> reason =
      checked ? std::move(*checked) : std::optional<std::string>(std::move(checked.error().what));
  if (!reason) co_return std::nullopt;
  core::logs::service().error("Socket directory {} is not used: {}", dir->string(), *reason);
  // The detailed reason goes only to the log. The caller gets a short message that it treats as
  // the refusal.
  co_return fmt::format("socket directory {} is not used", dir->string());
}

}  // namespace

asio::awaitable<int> run_server(ServerOptions options, Runtime runtime) {
  const Env& env = process_env();

  // Logging is set up first so the warnings from the following reads are emitted.
  setup_logging(env);
  const auto injected = read_injected_endpoint(env);
  const bool tcp_on = tcp_switch_on(options, injected, env);
  const std::string bind_address = effective_bind_address(options, injected, env);
  core::exit_on_error(check_insecure_family(env), "Security configuration conflict");
  log_banner(env, options, tcp_on, bind_address);

  // Every connection holds a descriptor: the caps must fit in the limit.
  const std::uint64_t descriptor_limit = raise_descriptor_limit();
  // Comparing with the default caps shows whether the limit forced any of them lower. Only then is
  // the lowered set logged.
  const ConnectionCaps caps = caps_within(ConnectionCaps{}, descriptor_limit, tcp_on);
  if (caps != ConnectionCaps{}) {
    core::logs::service().info(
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
  // The lifecycle starts before any server listens, and a failed start ends the process.
  auto lifecycle_started = co_await lifecycle.start();
  core::exit_on_error(std::move(lifecycle_started), "Failed to start lifecycle manager");
  // The start instant is taken once the lifecycle has started.
  service.set_start_time(std::chrono::steady_clock::now());

  // With signing-provider settings, the entries of "entry.append" and of
  // session commits are signed through the provider.
  if (auto signing = read_signing_provider_config(env)) {
    service.set_signer(
        std::make_shared<api::ProviderSigner>(std::move(signing), klar_environment(env)));
  }

  // Points into runtime, which lives in this coroutine's frame until it returns.
  service.set_value_thread(&runtime.values);

  // Read once: every front end enforces the same mode.
  const api::AuthMode auth_mode = auth_mode_from_env();

  // TCP servers: each task's end is reported to the main wait.
  auto tcp_ends = std::make_shared<TcpTaskEnds>(runtime.io.get_executor());
  std::optional<std::uint16_t> binrpc_tcp_port;
  std::optional<std::uint16_t> jsonrpc_tcp_port;
  if (tcp_on) {
    TcpServers tcp;
    tcp.binrpc_port = effective_binrpc_port(options, env);
    tcp.jsonrpc_port = listener_jsonrpc_port(options, injected, env);
    // The bind address is parsed only when TCP is on. An unparsable address then ends the process.
    tcp.ip = core::exit_on_error(parse_listen_ip(bind_address), "Invalid bind address");
    tcp.binrpc_max_connections = caps.binrpc_tcp;
    tcp.jsonrpc_max_connections = caps.jsonrpc_tcp;
    tcp.socket_path = socket_path;
    // These ports feed the final endpoint lines, and the JSON-RPC one also decides whether the
    // main wait watches the TCP tasks.
    binrpc_tcp_port = tcp.binrpc_port;
    jsonrpc_tcp_port = tcp.jsonrpc_port;
    start_tcp_servers(runtime, tcp, service, auth_mode, tcp_ends);
  }

  // Read once: the KLAR provider that the Unix-socket handshakes relay to.
  const auto klar = klar_provider_socket_default(env);
  if (klar) {
    core::logs::service().info("KLAR Phase 2 active: family={}, provider={}", klar->family_id,
                               klar->provider_socket.string());
  }
  const std::string binrpc_path = binrpc_socket_path(socket_path);
  // Checked once, and both Unix-socket servers are skipped when the directory is refused.
  const auto unusable_dir = co_await check_socket_dir(runtime.blocking, options, injected, env);

  std::optional<api::UdsServerHandle> uds_server;
  if (unusable_dir) {
    // A bind error is built so the refusal is logged in the same form as a real bind failure.
    const auto error = api::ServerError::bind("unsafe socket directory",
                                              std::make_error_code(std::errc::permission_denied));
    core::logs::service().error("Failed to start UDS JSON-RPC server at {}: {}", socket_path,
                                error.to_string());
  } else {
    api::UdsServerSettings settings;
    share_connections(settings, runtime.loops, runtime.connections);
    settings.max_connections = caps.jsonrpc_uds;
    settings.max_waiting = caps.jsonrpc_uds_waiting;
    settings.binrpc = &api::binrpc::serve_negotiated_binrpc;
    settings.klar = klar;
    settings.klar_env = klar_environment(env);
    // The JSON-RPC server takes its own KelvarnApiService object by move, so `service` stays
    // usable for the binary-RPC server and set_stopping.
    api::KelvarnApiService uds_service = service;
    auto started = co_await api::start_jsonrpc_uds_server(socket_path, std::move(uds_service),
                                                          auth_mode, std::move(settings));
    if (started) {
      core::logs::service().info("UDS JSON-RPC server listening on {}", socket_path);
      uds_server = std::move(*started);
    } else {
      core::logs::service().error("Failed to start UDS JSON-RPC server at {}: {}", socket_path,
                                  started.error().to_string());
    }
  }
  std::optional<api::binrpc::UdsServerHandle> binrpc_uds_server;
  if (unusable_dir) {
    const auto error = api::ServerError::bind("unsafe socket directory",
                                              std::make_error_code(std::errc::permission_denied));
    core::logs::service().error("Failed to start binary-RPC UDS server at {}: {}", binrpc_path,
                                error.to_string());
  } else {
    api::binrpc::ServerSettings settings;
    share_connections(settings, runtime.loops, runtime.connections);
    settings.max_connections = caps.binrpc_uds;
    auto started = co_await api::binrpc::start_binrpc_uds_server(binrpc_path, service, auth_mode,
                                                                 std::move(settings));
    if (started) {
      core::logs::service().info("Binary-RPC UDS server listening on {}", binrpc_path);
      binrpc_uds_server = std::move(*started);
    } else {
      core::logs::service().error("Failed to start binary-RPC UDS server at {}: {}", binrpc_path,
                                  started.error().to_string());
    }
  }

  // The refusal is passed along, so file creation knows about a refused socket directory.
  const ServiceFiles files =
      co_await create_service_files(runtime.blocking, socket_path, env, unusable_dir);

  core::logs::service().info("Kelvarn service started successfully");
  if (binrpc_tcp_port)
    core::logs::service().info("  binrpc:     binrpc://{}:{}", bind_address, *binrpc_tcp_port);
  if (jsonrpc_tcp_port)
    core::logs::service().info("  JSON-RPC:   http://{}:{}", bind_address, *jsonrpc_tcp_port);
  core::logs::service().info("  JSON-RPC UDS: {}", socket_path);
  core::logs::service().info("  binrpc UDS: {}", binrpc_path);

  // Main wait: a signal, or the end of a TCP server task, whichever comes
  // first. A TCP server that ended leaves the service without that front end,
  // so the service stops, with status 1.
  const int status = co_await wait_for_stop(jsonrpc_tcp_port ? tcp_ends.get() : nullptr);
  // The service is marked stopping before shut_down begins taking the servers down.
  service.set_stopping();

  // The handles move into the struct that shut_down stops and then resets.
  UnixSocketServers servers{std::move(uds_server), std::move(binrpc_uds_server)};
  co_await shut_down(runtime, servers, lifecycle, files);
  co_return status;
}

}  // namespace kelvarn::bin
