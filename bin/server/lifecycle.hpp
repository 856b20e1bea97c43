#pragma once
// The service's outward life: its state, the discovery service (found,
// advertised to, kept informed by the heartbeat, and left at shutdown), and
// the announcement to and withdrawal from the orchestrator's LattixAPI.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "bin/config/server_options.hpp"
#include "bin/config/settings.hpp"
#include "core/discovery/discovery_client.hpp"
#include "core/error.hpp"
#include "core/runtime/one_shot_signal.hpp"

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
  // How long the shutdown waits for each withdrawal (from LattixAPI, from
  // the discovery service): a peer that does not answer must not hold it.
  static constexpr std::chrono::milliseconds kShutdownPeerLimit{3000};

  // The manager reads the environment through `env` (which must outlive it)
  // and runs the direct HTTP client on `blocking`. `socket_path` is the
  // JSON-RPC Unix socket the service listens on, the one the LattixAPI
  // announcement names. State: STOPPED.
  LifecycleManager(LifecycleConfig config, const Env& env, std::string socket_path,
                   asio::thread_pool& blocking);
  LifecycleManager(const LifecycleManager&) = delete;
  LifecycleManager& operator=(const LifecycleManager&) = delete;

  const LifecycleConfig& config() const { return config_; }
  ServiceState state() const { return state_.load(); }

  // Changes the state and logs the change; an unchanged state is neither
  // logged nor published. Returns the old state.
  ServiceState set_state(ServiceState next);

  // STARTING, the discovery route, READY, the LattixAPI announcement,
  // RUNNING. Fails only when a reachable discovery service refuses or fails
  // the advertisement.
  asio::awaitable<core::Result<void>> start();

  // STOPPING, the heartbeat's end, the withdrawals from LattixAPI and the
  // discovery service, STOPPED. Never fails; failures are logged. Bounded:
  // the heartbeat stops at once, each withdrawal waits kShutdownPeerLimit.
  asio::awaitable<void> stop();

 private:
  asio::awaitable<core::Result<void>> advertise_capabilities(const core::DiscoveryClient& client);
  // Spawns the heartbeat task on the calling coroutine's executor.
  asio::awaitable<void> start_heartbeat(core::DiscoveryClient client);
  asio::awaitable<void> register_with_lattix();

  LifecycleConfig config_;
  const Env& env_;
  std::string socket_path_;
  asio::thread_pool& blocking_;
  std::atomic<ServiceState> state_{ServiceState::Stopped};
  std::optional<core::DiscoveryClient> discovery_client_;
  // Set by stop(): wakes the heartbeat task at once.
  std::shared_ptr<core::OneShotSignal> heartbeat_stop_;
  // Set when the heartbeat task has ended; none while no task was started.
  std::shared_ptr<core::OneShotSignal> heartbeat_ended_;
};

}  // namespace kelvarn::bin
