/*
 * Builds the lifecycle configuration from the environment and start-up options, and runs the
 * service's outward start and stop. start() takes one discovery route (disabled, a configured
 * endpoint, or InfantDiscovery); on a connection it keeps the client, advertises the two front-end
 * URLs and spawns the heartbeat, then announces the socket to LattixAPI. stop() undoes this in
 * order: it sets the shared heartbeat_stop_ signal, waits on heartbeat_ended_, then withdraws from
 * LattixAPI and from the discovery service. state_ is atomic and written here only through
 * set_state.
 */
#include "bin/server/lifecycle.hpp"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "bin/config/ports.hpp"
#include "bin/config/socket_paths.hpp"
#include "core/log_targets.hpp"
#include "core/service/heartbeat.hpp"
#include "core/transport/lattix_registration.hpp"

namespace kelvarn::bin {

namespace {

// Read by build_lifecycle_config and by InfantDiscovery::try_env, which looks in the overrides map
// first.
constexpr std::string_view kDiscoveryVariable = "DISCOVERY_ENDPOINT";
constexpr std::string_view kSrvServiceName = "_discovery._tcp.local";
// Only printed by try_dev_fallback; nothing connects to this host and port.
constexpr std::string_view kDevFallbackHost = "localhost";
constexpr std::uint16_t kDevFallbackPort = 8082;

std::string default_url(std::string_view address, std::uint16_t port) {
  return fmt::format("http://{}:{}", address, port);
}

}  // namespace

std::string_view service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::Starting:
      return "STARTING";
    case ServiceState::Ready:
      return "READY";
    case ServiceState::Running:
      return "RUNNING";
    case ServiceState::Degraded:
      return "DEGRADED";
    case ServiceState::Stopping:
      return "STOPPING";
    case ServiceState::Stopped:
      return "STOPPED";
    case ServiceState::Error:
      return "ERROR";
  }
  // Reached only for a value outside the enumerators, such as a cast integer.
  return "ERROR";
}

LifecycleConfig build_lifecycle_config(const Env& env, const ServerOptions& options, bool tcp_on,
                                       const std::string& bind_address) {
  LifecycleConfig config;
  const std::string env_address = resolve_bind_address(env);
  const std::uint16_t env_binrpc_port = resolve_binrpc_port(env);
  const std::uint16_t env_jsonrpc_port = resolve_jsonrpc_port(env);

  const auto switch_value = env_as_set(env, "KELVARN_DISCOVERY_ENABLED");
  // Only the exact texts "false", "no" and "0" turn discovery off; any other value, or none,
  // leaves it on.
  config.discovery_enabled = !(
      switch_value && (*switch_value == "false" || *switch_value == "no" || *switch_value == "0"));
  config.discovery_endpoint = env_as_set(env, kDiscoveryVariable);

  const auto binrpc_endpoint = env_as_set(env, "BINRPC_ENDPOINT");
  config.binrpc_endpoint =
      binrpc_endpoint ? *binrpc_endpoint : default_url(env_address, env_binrpc_port);
  const auto jsonrpc_endpoint = env_as_set(env, "JSONRPC_ENDPOINT");
  config.jsonrpc_endpoint =
      jsonrpc_endpoint ? *jsonrpc_endpoint : default_url(env_address, env_jsonrpc_port);
  // With TCP on, both URLs are rebuilt from the listeners' bind address and ports, replacing even
  // an explicit BINRPC_ENDPOINT or JSONRPC_ENDPOINT.
  if (tcp_on) {
    // The ports the listeners are given; an injected `tcp` endpoint's port is
    // not advertised.
    const std::uint16_t binrpc_port = effective_binrpc_port(options, env);
    const std::uint16_t jsonrpc_port = configured_jsonrpc_port(options, env);
    config.binrpc_endpoint = default_url(bind_address, binrpc_port);
    config.jsonrpc_endpoint = default_url(bind_address, jsonrpc_port);
  }
  return config;
}

InfantDiscovery::InfantDiscovery()
    : capabilities_(core::kSelfCapabilities.begin(), core::kSelfCapabilities.end()) {
  core::logs::infant_discovery().debug(
      "🧒 Infant discovery initialized with {} self-capabilities", capabilities_.size());
}

std::optional<std::string> InfantDiscovery::try_env(
    const std::optional<std::string>& explicit_value,
    const std::map<std::string, std::string, std::less<>>& overrides, const Env& env) {
  // An explicit value is returned as given, even when empty, and is not logged.
  if (explicit_value) return explicit_value;
  std::optional<std::string> value;
  // A key in the overrides wins even with an empty value, which then counts as no endpoint instead
  // of falling through to the environment.
  if (const auto it = overrides.find(kDiscoveryVariable); it != overrides.end()) {
    value = it->second;
  } else {
    value = env_as_set(env, kDiscoveryVariable);
  }
  if (!value || value->empty()) return std::nullopt;
  core::logs::infant_discovery().info("🔍 Discovery endpoint from environment: {}", *value);
  return value;
}

std::optional<std::string> InfantDiscovery::try_dev_fallback() {
  core::logs::infant_discovery().debug("🔍 Attempting development fallback ({}:{})...",
                                       kDevFallbackHost, kDevFallbackPort);
  // The function always returns nothing; the host and port appear only in the debug log.
  core::logs::infant_discovery().debug("🔍 Development fallback disabled in release mode");
  return std::nullopt;
}

core::Result<std::string> InfantDiscovery::discover(
    const std::map<std::string, std::string, std::less<>>& overrides, const Env& env) const {
  core::logs::infant_discovery().info(
      "🔍 Starting infant discovery (zero knowledge → full knowledge)...");
  // No explicit value is passed, so only the overrides and the environment can yield an endpoint.
  if (auto endpoint = try_env(std::nullopt, overrides, env)) {
    core::logs::infant_discovery().info("✅ Discovery service found via environment: {}", *endpoint);
    return std::move(*endpoint);
  }
  // The DNS SRV and mDNS steps only log; neither produces an endpoint.
  core::logs::infant_discovery().debug("🔍 Attempting DNS SRV discovery ({})...", kSrvServiceName);
  core::logs::infant_discovery().debug(
      "DNS SRV discovery not available (dns-srv feature not enabled)");
  core::logs::infant_discovery().debug("🔍 Attempting mDNS-SD discovery (local network)...");
  core::logs::infant_discovery().debug(
      "🔍 mDNS discovery not enabled (requires 'mdns' feature), trying next method");
  if (auto endpoint = try_dev_fallback()) {
    core::logs::infant_discovery().warn(
        "⚠️  Using development fallback: {}. Set DISCOVERY_ENDPOINT for production!",
        *endpoint);
    return std::move(*endpoint);
  }
  // With no endpoint in the overrides or environment this is always the result, since
  // try_dev_fallback yields nothing.
  return std::unexpected(core::KelvarnError::internal(
      "No discovery service found. Set DISCOVERY_ENDPOINT environment variable or ensure DNS SRV "
      "records are configured."));
}

LifecycleManager::LifecycleManager(LifecycleConfig config, const Env& env, std::string socket_path,
                                   asio::thread_pool& blocking)
    : config_(std::move(config)),
      env_(env),
      socket_path_(std::move(socket_path)),
      blocking_(blocking),
      heartbeat_stop_(std::make_shared<core::OneShotSignal>()) {}

ServiceState LifecycleManager::set_state(ServiceState next) {
  const ServiceState old = state_.load();
  // A repeated state returns early without a log line or a store, and the returned old state then
  // equals next.
  if (old == next) return old;
  core::logs::lifecycle().info("Service state: {} → {}", service_state_name(old),
                               service_state_name(next));
  state_.store(next);
  return old;
}

asio::awaitable<core::Result<void>> LifecycleManager::start() {
  set_state(ServiceState::Starting);
  core::logs::lifecycle().info(
      "🦴 Starting Kelvarn service lifecycle (infant discovery mode)...");
  std::optional<core::DiscoveryClient> client;
  // The routes are exclusive: a disabled switch skips discovery even when an endpoint is
  // configured.
  if (!config_.discovery_enabled) {
    core::logs::lifecycle().debug("Discovery service disabled");
  } else if (config_.discovery_endpoint) {
    const std::string& endpoint = *config_.discovery_endpoint;
    core::logs::lifecycle().info("📡 Connecting to discovery service at {}...", endpoint);
    auto connected =
        co_await core::DiscoveryClient::connect(endpoint, resolve_lattix_socket(env_), blocking_);
    if (connected) {
      core::logs::lifecycle().info("✅ Connected to discovery service");
      client = std::move(*connected);
    } else {
      // A failed connection does not fail start(): the service carries on with no client, no
      // advertisement and no heartbeat.
      core::logs::lifecycle().warn(
          "⚠️  Discovery service unavailable at {}: {}. Continuing without discovery.",
          endpoint, connected.error().to_string());
    }
  } else {
    core::logs::lifecycle().info(
        "📍 No discovery endpoint configured, attempting infant discovery...");
    const InfantDiscovery infant;
    auto found = infant.discover(config_.env_overrides, env_);
    // The lambda turns a failed discovery into the same Result type as a failed connection, so
    // both end in the one warning below; it captures by reference and is awaited at once, while
    // found is still alive.
    auto connect_found = [&]() -> asio::awaitable<core::Result<core::DiscoveryClient>> {
      if (!found) co_return std::unexpected(std::move(found.error()));
      co_return co_await core::DiscoveryClient::connect(*found, resolve_lattix_socket(env_),
                                                        blocking_);
    };
    auto connected = co_await connect_found();
    if (connected) {
      core::logs::lifecycle().info("✅ Infant discovery successful!");
      client = std::move(*connected);
    } else {
      core::logs::lifecycle().warn(
          "⚠️  Infant discovery failed: {}. Continuing without discovery.",
          connected.error().to_string());
    }
  }
  if (client) {
    // The client is stored before advertising, so stop() still deregisters even when the
    // advertisement below fails.
    discovery_client_ = *client;
    if (config_.auto_advertise) {
      auto advertised = co_await advertise_capabilities(*client);
      // The only failure start() returns: the state stays STARTING and LattixAPI is not contacted.
      if (!advertised) co_return advertised;
    }
    // A zero interval skips the heartbeat, so heartbeat_ended_ stays null and stop() has nothing
    // to wait for.
    if (config_.heartbeat_interval_secs != 0) co_await start_heartbeat(*client);
  }
  set_state(ServiceState::Ready);
  // The announcement's outcome is only logged, so it cannot fail the start.
  co_await register_with_lattix();
  set_state(ServiceState::Running);
  co_return core::Result<void>{};
}

asio::awaitable<core::Result<void>> LifecycleManager::advertise_capabilities(
    const core::DiscoveryClient& client) {
  core::logs::lifecycle().info("📢 Advertising Kelvarn capabilities to discovery service...");
  // A URL without a readable port is advertised with the configured one,
  // resolved (and logged) only then.
  const auto advertised_endpoint = [&](const std::string& url, auto resolve_port) {
    // When port_from_url finds a port in the URL, that port is used and resolve_port is never
    // called.
    const auto port = core::port_from_url(url);
    return core::AdvertisedEndpoint{url, port ? *port : resolve_port(env_)};
  };
  const auto binrpc = advertised_endpoint(config_.binrpc_endpoint, resolve_binrpc_port);
  const auto jsonrpc = advertised_endpoint(config_.jsonrpc_endpoint, resolve_jsonrpc_port);
  // The client's result is passed back unchanged; only success is logged here, and a failure
  // becomes start()'s result.
  auto advertised = co_await client.advertise(binrpc, jsonrpc);
  if (advertised) {
    core::logs::lifecycle().info("✅ Capabilities advertised to discovery service");
  }
  co_return advertised;
}

asio::awaitable<void> LifecycleManager::start_heartbeat(core::DiscoveryClient client) {
  core::logs::lifecycle().info("❤️  Starting heartbeat task (interval: {}s)",
                               config_.heartbeat_interval_secs);
  core::HeartbeatSettings settings;
  settings.interval = std::chrono::seconds(config_.heartbeat_interval_secs);
  // The settings' own delays are cleared so only the configured ones apply; an empty configured
  // list leaves none.
  settings.retry_delays.clear();
  for (const std::uint64_t delay : config_.heartbeat_retry_delays_secs) {
    settings.retry_delays.emplace_back(std::chrono::seconds(delay));
  }
  settings.degraded_threshold = config_.degraded_threshold;
  settings.max_failures = config_.max_heartbeat_failures;
  // The lambda holds the moved client for as long as the heartbeat task keeps it.
  auto send = [client = std::move(client)] { return client.heartbeat(); };
  // A fresh signal for this task; the completion handler sets it whether the loop returned or
  // threw.
  auto ended = std::make_shared<core::OneShotSignal>();
  // The task's outcome, a failure included, is not looked at: only its end.
  // (The executor is fetched in a statement of its own: this compiler
  // mishandles temporaries of a full-expression that suspends.)
  const auto executor = co_await asio::this_coro::executor;
  // co_spawn does not wait: start_heartbeat returns right after spawning, and the loop runs on the
  // caller's executor.
  asio::co_spawn(executor,
                 core::heartbeat_loop(std::move(send), std::move(settings), heartbeat_stop_),
                 [ended](std::exception_ptr) { ended->set(); });
  // Stored only after the spawn; stop() takes it by exchange, so it waits at most once.
  heartbeat_ended_ = std::move(ended);
}

asio::awaitable<void> LifecycleManager::register_with_lattix() {
  using Outcome = core::LattixAnnouncement::Outcome;
  auto announced = co_await core::announce_to_lattix(resolve_lattix_socket(env_), socket_path_);
  switch (announced.outcome) {
    case Outcome::Registered:
      core::logs::lifecycle().info("✅ Registered with LattixAPI");
      break;
    case Outcome::NotAvailable:
      core::logs::lifecycle().debug("LattixAPI not available, running standalone");
      break;
    case Outcome::Failed:
      core::logs::lifecycle().warn("⚠️  LattixAPI registration failed (non-fatal): {}",
                                   announced.error->to_string());
      break;
  }
}

asio::awaitable<void> LifecycleManager::stop() {
  set_state(ServiceState::Stopping);
  // Set before the wait so the heartbeat loop wakes and ends instead of sleeping out its interval.
  heartbeat_stop_->set();
  // exchange clears the member, so a second stop() does not wait again; it is null when no
  // heartbeat was started.
  if (const auto ended = std::exchange(heartbeat_ended_, nullptr)) {
    core::logs::lifecycle().debug("Waiting for heartbeat task to complete...");
    co_await ended->wait();
  }
  // The withdrawal from LattixAPI is attempted whatever the announcement's outcome was, and its
  // result is not looked at.
  co_await core::deregister_from_lattix(resolve_lattix_socket(env_), kShutdownPeerLimit);
  // Set only when start() connected to a discovery service.
  if (discovery_client_) {
    core::logs::lifecycle().info("📢 Deregistering from discovery service...");
    auto deregistered = co_await discovery_client_->deregister(kShutdownPeerLimit);
    if (deregistered) {
      core::logs::lifecycle().info("✅ Deregistered from discovery service");
    } else {
      core::logs::lifecycle().warn("⚠️  Deregister failed (non-fatal): {}",
                                   deregistered.error().to_string());
    }
  }
  // STOPPED is reached on every path, since each failure above is only logged.
  set_state(ServiceState::Stopped);
}

}  // namespace kelvarn::bin
