#include "bin/server/lifecycle.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "bin/config/ports.hpp"
#include "bin/config/socket_paths.hpp"
#include "core/log.hpp"

namespace kelvarn::bin {

namespace {

constexpr std::string_view kLifecycleTarget = "kelvarn_core::service::lifecycle";
constexpr std::string_view kInfantTarget = "kelvarn_core::service::infant_discovery";
constexpr std::string_view kLattixTarget = "kelvarn_core::lattix_api";

constexpr std::string_view kDiscoveryVariable = "DISCOVERY_ENDPOINT";
constexpr std::string_view kSrvServiceName = "_discovery._tcp.local";
constexpr std::string_view kDevFallbackHost = "localhost";
constexpr std::uint16_t kDevFallbackPort = 8082;

spdlog::logger& lifecycle_log() {
  return core::log_target(kLifecycleTarget);
}
spdlog::logger& infant_log() {
  return core::log_target(kInfantTarget);
}
spdlog::logger& lattix_log() {
  return core::log_target(kLattixTarget);
}

std::string default_url(std::string_view address, std::uint16_t port) {
  return fmt::format("http://{}:{}", address, port);
}

// Whether anything exists at `path`, following links.
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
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
  return "ERROR";
}

LifecycleConfig build_lifecycle_config(const Env& env, const ServerOptions& options, bool tcp_on,
                                       const std::string& bind_address) {
  LifecycleConfig config;
  const std::string env_address = resolve_bind_address(env);
  const std::uint16_t env_binrpc_port = resolve_binrpc_port(env);
  const std::uint16_t env_jsonrpc_port = resolve_jsonrpc_port(env);

  const auto switch_value = env_as_set(env, "KELVARN_DISCOVERY_ENABLED");
  config.discovery_enabled = !(
      switch_value && (*switch_value == "false" || *switch_value == "no" || *switch_value == "0"));
  config.discovery_endpoint = env_as_set(env, kDiscoveryVariable);

  const auto binrpc_endpoint = env_as_set(env, "BINRPC_ENDPOINT");
  config.binrpc_endpoint =
      binrpc_endpoint ? *binrpc_endpoint : default_url(env_address, env_binrpc_port);
  const auto jsonrpc_endpoint = env_as_set(env, "JSONRPC_ENDPOINT");
  config.jsonrpc_endpoint =
      jsonrpc_endpoint ? *jsonrpc_endpoint : default_url(env_address, env_jsonrpc_port);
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
    : capabilities_{"permanent-ledger", "waypoint-anchoring", "certificate-authority",
                    "proof-generation", "temporal-tracking",  "public-anchoring",
                    "bond-ledger"} {
  infant_log().debug("🧒 Infant discovery initialized with {} self-capabilities",
                     capabilities_.size());
}

std::optional<std::string> InfantDiscovery::try_env(
    const std::optional<std::string>& explicit_value,
    const std::map<std::string, std::string, std::less<>>& overrides, const Env& env) {
  if (explicit_value) return explicit_value;
  std::optional<std::string> value;
  if (const auto it = overrides.find(kDiscoveryVariable); it != overrides.end()) {
    value = it->second;
  } else {
    value = env_as_set(env, kDiscoveryVariable);
  }
  if (!value || value->empty()) return std::nullopt;
  infant_log().info("🔍 Discovery endpoint from environment: {}", *value);
  return value;
}

std::optional<std::string> InfantDiscovery::try_dev_fallback() {
  infant_log().debug("🔍 Attempting development fallback ({}:{})...", kDevFallbackHost,
                     kDevFallbackPort);
  infant_log().debug("🔍 Development fallback disabled in release mode");
  return std::nullopt;
}

core::Result<std::string> InfantDiscovery::discover(
    const std::map<std::string, std::string, std::less<>>& overrides, const Env& env) const {
  infant_log().info("🔍 Starting infant discovery (zero knowledge → full knowledge)...");
  if (auto endpoint = try_env(std::nullopt, overrides, env)) {
    infant_log().info("✅ Discovery service found via environment: {}", *endpoint);
    return std::move(*endpoint);
  }
  infant_log().debug("🔍 Attempting DNS SRV discovery ({})...", kSrvServiceName);
  infant_log().debug("DNS SRV discovery not available (dns-srv feature not enabled)");
  infant_log().debug("🔍 Attempting mDNS-SD discovery (local network)...");
  infant_log().debug("🔍 mDNS discovery not enabled (requires 'mdns' feature), trying next method");
  if (auto endpoint = try_dev_fallback()) {
    infant_log().warn(
        "⚠️  Using development fallback: {}. Set DISCOVERY_ENDPOINT for production!",
        *endpoint);
    return std::move(*endpoint);
  }
  return std::unexpected(core::KelvarnError::internal(
      "No discovery service found. Set DISCOVERY_ENDPOINT environment variable or ensure DNS SRV "
      "records are configured."));
}

LifecycleManager::LifecycleManager(LifecycleConfig config, api::KelvarnApiService service,
                                   const Env& env, std::string socket_path)
    : config_(std::move(config)),
      service_(std::move(service)),
      env_(env),
      socket_path_(std::move(socket_path)),
      shutdown_flag_(std::make_shared<std::atomic<bool>>(false)) {}

ServiceState LifecycleManager::set_state(ServiceState next) {
  const ServiceState old = state_.load();
  if (old == next) return old;
  lifecycle_log().info("Service state: {} → {}", service_state_name(old), service_state_name(next));
  state_.store(next);
  return old;
}

core::Result<void> LifecycleManager::connect_discovery(const std::string& endpoint) {
  // The discovery-service client plugs in here: connect, then advertise and
  // start the heartbeat. Without it no discovery service can be reached.
  return std::unexpected(core::KelvarnError::capability_unavailable(fmt::format(
      "Service registry unavailable at {}: discovery client not available yet", endpoint)));
}

asio::awaitable<core::Result<void>> LifecycleManager::start() {
  set_state(ServiceState::Starting);
  lifecycle_log().info("🦴 Starting Kelvarn service lifecycle (infant discovery mode)...");
  if (!config_.discovery_enabled) {
    lifecycle_log().debug("Discovery service disabled");
  } else if (config_.discovery_endpoint) {
    const std::string& endpoint = *config_.discovery_endpoint;
    lifecycle_log().info("📡 Connecting to discovery service at {}...", endpoint);
    if (auto connected = connect_discovery(endpoint); !connected) {
      lifecycle_log().warn(
          "⚠️  Discovery service unavailable at {}: {}. Continuing without discovery.",
          endpoint, connected.error().to_string());
    }
  } else {
    lifecycle_log().info("📍 No discovery endpoint configured, attempting infant discovery...");
    const InfantDiscovery infant;
    auto found = infant.discover(config_.env_overrides, env_);
    core::Result<void> connected;
    if (found) connected = connect_discovery(*found);
    if (!found || !connected) {
      const auto& error = found ? connected.error() : found.error();
      lifecycle_log().warn("⚠️  Infant discovery failed: {}. Continuing without discovery.",
                           error.to_string());
    }
  }
  set_state(ServiceState::Ready);
  co_await register_with_lattix();
  set_state(ServiceState::Running);
  co_return core::Result<void>{};
}

asio::awaitable<void> LifecycleManager::stop() {
  set_state(ServiceState::Stopping);
  // No heartbeat task runs without a discovery service; the flag is what a
  // heartbeat would watch.
  shutdown_flag_->store(true);
  co_await deregister_from_lattix();
  set_state(ServiceState::Stopped);
}

core::Result<void> LifecycleManager::announce_to_lattix() {
  // The "vantid.announce" exchange plugs in here, its registration payload
  // naming socket_path_.
  return std::unexpected(
      core::KelvarnError::internal("LattixAPI client not available yet; announcement not sent"));
}

core::Result<void> LifecycleManager::withdraw_from_lattix() {
  // The "lifecycle.deregister" exchange plugs in here.
  return std::unexpected(
      core::KelvarnError::internal("LattixAPI client not available yet; withdrawal not sent"));
}

asio::awaitable<void> LifecycleManager::register_with_lattix() {
  const auto socket = resolve_lattix_socket(env_);
  bool available = false;
  if (!socket) {
    lattix_log().debug("LattixAPI socket not resolvable (XDG_RUNTIME_DIR unset)");
  } else if (!path_exists(socket->string())) {
    lattix_log().debug("LattixAPI socket not found at {}, running standalone", socket->string());
  } else {
    available = true;
  }
  if (!available) {
    lifecycle_log().debug("LattixAPI not available, running standalone");
    co_return;
  }
  if (auto announced = announce_to_lattix(); !announced) {
    lifecycle_log().warn("⚠️  LattixAPI registration failed (non-fatal): {}",
                         announced.error().to_string());
  } else {
    lifecycle_log().info("✅ Registered with LattixAPI");
  }
}

asio::awaitable<void> LifecycleManager::deregister_from_lattix() {
  const auto socket = resolve_lattix_socket(env_);
  if (!socket) {
    lattix_log().debug("LattixAPI socket not resolvable, skipping deregister");
    co_return;
  }
  if (!path_exists(socket->string())) {
    lattix_log().debug("LattixAPI socket not found, skipping deregister");
    co_return;
  }
  if (auto withdrawn = withdraw_from_lattix(); !withdrawn) {
    lattix_log().debug("LattixAPI deregister connection failed: {}", withdrawn.error().to_string());
  }
}

}  // namespace kelvarn::bin
