#pragma once
// The service's outward life: its state, the search for the discovery
// service, and the announcement to the orchestrator's LattixAPI.
//
// The discovery-service client and the LattixAPI exchange are not part of the
// service yet. Until they are, the start takes the route of a service that
// finds no discovery service and no LattixAPI socket: every step and line of
// that route is here, and the places where the clients plug in are marked
// (connect_discovery, announce_to_lattix, withdraw_from_lattix).

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/service/kelvarn_api_service.hpp"
#include "bin/config/server_options.hpp"
#include "bin/config/settings.hpp"
#include "core/error.hpp"

namespace kelvarn::bin {

enum class ServiceState : std::uint8_t {
  Starting,
  Ready,
  Running,
  Degraded,
  Stopping,
  Stopped,
  Error,
};

// "STARTING", "READY", "RUNNING", "DEGRADED", "STOPPING", "STOPPED", "ERROR".
std::string_view service_state_name(ServiceState state);

struct LifecycleConfig {
  std::string name = "Kelvarn";
  std::string data_path = "./data/kelvarn";
  // The URLs under which the two front ends are advertised.
  std::string binrpc_endpoint;
  std::string jsonrpc_endpoint;
  bool auto_advertise = true;
  std::uint64_t heartbeat_interval_secs = 60;  // 0: no heartbeat
  std::vector<std::uint64_t> heartbeat_retry_delays_secs{10, 30, 60, 120};
  std::uint32_t degraded_threshold = 3;
  std::uint32_t max_heartbeat_failures = 10;
  bool discovery_enabled = true;
  std::optional<std::string> discovery_endpoint;
  // Looked up by infant discovery before the process environment.
  std::map<std::string, std::string, std::less<>> env_overrides;

  friend bool operator==(const LifecycleConfig&, const LifecycleConfig&) = default;
};

// The configuration the start-up gives the lifecycle. `tcp_on` and
// `bind_address` are the start-up's TCP switch and effective bind address.
// Resolves (and logs) the bind address and both ports from the environment,
// and with TCP on both ports again as the listeners will take them.
LifecycleConfig build_lifecycle_config(const Env& env, const ServerOptions& options, bool tcp_on,
                                       const std::string& bind_address);

// The search for a discovery service that starts with no knowledge of its
// surroundings. Only the environment can yield an endpoint; the other methods
// log that they are not available.
class InfantDiscovery {
 public:
  // Logs how many self-capabilities it carries.
  InfantDiscovery();

  const std::vector<std::string>& capabilities() const { return capabilities_; }

  // The endpoint found, or kind Internal "No discovery service found. ...".
  core::Result<std::string> discover(
      const std::map<std::string, std::string, std::less<>>& overrides, const Env& env) const;

  // The explicit value when given, else DISCOVERY_ENDPOINT from the
  // overrides when they hold it, else from the environment; empty is none.
  static std::optional<std::string> try_env(
      const std::optional<std::string>& explicit_value,
      const std::map<std::string, std::string, std::less<>>& overrides, const Env& env);
  // Logs the attempt; yields nothing in this service.
  static std::optional<std::string> try_dev_fallback();

 private:
  std::vector<std::string> capabilities_;
};

class LifecycleManager {
 public:
  // The manager keeps its own handle on the ledger service and reads the
  // environment through `env` (which must outlive it). `socket_path` is the
  // JSON-RPC Unix socket the service binds, the one the LattixAPI
  // announcement names. State: STOPPED.
  LifecycleManager(LifecycleConfig config, api::KelvarnApiService service, const Env& env,
                   std::string socket_path);

  const LifecycleConfig& config() const { return config_; }
  ServiceState state() const { return state_.load(); }

  // Changes the state and logs the change; an unchanged state is neither
  // logged nor published. Returns the old state.
  ServiceState set_state(ServiceState next);

  // STARTING, the discovery route, READY, the LattixAPI announcement,
  // RUNNING. Fails only when the advertisement to a discovery service fails.
  asio::awaitable<core::Result<void>> start();

  // STOPPING, the heartbeat, the withdrawals from LattixAPI and the discovery
  // service, STOPPED. Never fails; failures are logged.
  asio::awaitable<void> stop();

 private:
  // Connects the discovery-service client to `endpoint`. The client is not
  // part of the service yet, so connecting always fails.
  core::Result<void> connect_discovery(const std::string& endpoint);
  asio::awaitable<void> register_with_lattix();
  asio::awaitable<void> deregister_from_lattix();
  // The exchanges with a present LattixAPI socket.
  core::Result<void> announce_to_lattix();
  core::Result<void> withdraw_from_lattix();

  LifecycleConfig config_;
  api::KelvarnApiService service_;
  const Env& env_;
  std::string socket_path_;
  std::atomic<ServiceState> state_{ServiceState::Stopped};
  std::shared_ptr<std::atomic<bool>> shutdown_flag_;
};

}  // namespace kelvarn::bin
