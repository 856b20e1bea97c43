/*
 * Tests the lifecycle manager, the builder of its configuration and the environment step of infant
 * discovery. Each test runs the code against a map-backed environment and compares the exact log
 * lines it emits. SetUp raises the default level to trace so debug lines reach the capture, and
 * TearDown resets the levels. lines_of runs a body under a LogCapture and keeps only the service
 * and LattixAPI targets, so other logging cannot disturb the comparisons. Start and stop are
 * driven through run_sync, and blocking work goes to a one-thread pool owned by the fixture.
 */
#include "bin/server/lifecycle.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "testing/peers/discovery_service.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::bin {
namespace {

using core::LogLevel;
using core::LogLine;
using kelvarn::testing::run_sync;

constexpr std::string_view kLifecycle = "kelvarn_core::service::lifecycle";
// Lies under the "kelvarn_core::service" prefix, so lines_of keeps its lines through the prefix
// match.
constexpr std::string_view kInfant = "kelvarn_core::service::infant_discovery";
// Lies outside the service prefix, so lines_of has to keep it by exact comparison.
constexpr std::string_view kLattix = "kelvarn_core::lattix_api";

// Copies the target into an owning string so the result compares with captured lines by value.
LogLine line(LogLevel level, std::string_view target, std::string message) {
  return {level, std::string(target), std::move(message)};
}

class LifecycleTest : public ::testing::Test {
 protected:
  // Trace level is needed because every expected sequence includes debug lines.
  void SetUp() override { core::set_default_level(LogLevel::trace); }
  void TearDown() override { core::reset_log_levels(); }

  // The lines of the lifecycle's own targets while `body` runs.
  template <class F>
  std::vector<LogLine> lines_of(F body) {
    core::LogCapture capture;
    body();
    std::vector<LogLine> out;
    for (auto& l : capture.lines()) {
      // The prefix keeps both the lifecycle and the infant-discovery targets. Any other target is
      // dropped, so a change in unrelated logging does not break the exact-sequence checks.
      if (l.target.starts_with("kelvarn_core::service") || l.target == kLattix) {
        out.push_back(std::move(l));
      }
    }
    return out;
  }

  // A single thread, shared by every LifecycleManager the tests build, for their blocking work.
  asio::thread_pool blocking_{1};
};

// The two lines every start emits before the part that depends on the environment.
const std::vector<LogLine> kStartHead = {
    line(LogLevel::info, kLifecycle, "Service state: STOPPED → STARTING"),
    line(LogLevel::info, kLifecycle,
         "🦴 Starting Kelvarn service lifecycle (infant discovery mode)..."),
};

TEST_F(LifecycleTest, StartAndStopWithoutPeers) {
  // Each route to a start without discovery service, then the LattixAPI
  // socket unresolvable or absent.
  const std::string missing = ::testing::TempDir() + "kelvarn-lattix-missing.sock";
  // route holds the lines between the two opening lines and STARTING → READY. lattix_start holds
  // the lines between READY and RUNNING. lattix_stop is the one line between RUNNING → STOPPING
  // and STOPPING → STOPPED. The first case has an empty environment, so infant discovery runs and
  // fails, and the socket cannot be resolved. The second case disables discovery with "0" even
  // though an endpoint is set, and points the socket at an absent file. The third case has an
  // unreachable endpoint, and the socket path is derived from XDG_RUNTIME_DIR.
  const struct {
    MapEnv env;
    std::vector<LogLine> route;
    std::vector<LogLine> lattix_start;
    LogLine lattix_stop;
  } cases[] = {
      {{},
       {line(LogLevel::info, kLifecycle,
             "📍 No discovery endpoint configured, attempting infant discovery..."),
        line(LogLevel::debug, kInfant,
             "🧒 Infant discovery initialized with 7 self-capabilities"),
        line(LogLevel::info, kInfant,
             "🔍 Starting infant discovery (zero knowledge → full knowledge)..."),
        line(LogLevel::debug, kInfant, "🔍 Attempting DNS SRV discovery (_discovery._tcp.local)..."),
        line(LogLevel::debug, kInfant,
             "DNS SRV discovery not available (dns-srv feature not enabled)"),
        line(LogLevel::debug, kInfant, "🔍 Attempting mDNS-SD discovery (local network)..."),
        line(LogLevel::debug, kInfant,
             "🔍 mDNS discovery not enabled (requires 'mdns' feature), trying next method"),
        line(LogLevel::debug, kInfant, "🔍 Attempting development fallback (localhost:8082)..."),
        line(LogLevel::debug, kInfant, "🔍 Development fallback disabled in release mode"),
        line(LogLevel::warn, kLifecycle,
             "⚠️  Infant discovery failed: internal error: No discovery service found. Set "
             "DISCOVERY_ENDPOINT environment variable or ensure DNS SRV records are configured.. "
             "Continuing without discovery.")},
       {line(LogLevel::debug, kLattix, "LattixAPI socket not resolvable (XDG_RUNTIME_DIR unset)"),
        line(LogLevel::debug, kLifecycle, "LattixAPI not available, running standalone")},
       line(LogLevel::debug, kLattix, "LattixAPI socket not resolvable, skipping deregister")},
      {{{"KELVARN_DISCOVERY_ENABLED", "0"},
        {"DISCOVERY_ENDPOINT", "http://127.0.0.1:1"},
        {"SYLVARCH_LATTIX_API_SOCKET", missing}},
       {line(LogLevel::debug, kLifecycle, "Discovery service disabled")},
       {line(LogLevel::debug, kLattix,
             fmt::format("LattixAPI socket not found at {}, running standalone", missing)),
        line(LogLevel::debug, kLifecycle, "LattixAPI not available, running standalone")},
       line(LogLevel::debug, kLattix, "LattixAPI socket not found, skipping deregister")},
      {{{"DISCOVERY_ENDPOINT", "http://127.0.0.1:1"}, {"XDG_RUNTIME_DIR", "/nonexistent"}},
       {line(LogLevel::info, kLifecycle,
             "📡 Connecting to discovery service at http://127.0.0.1:1..."),
        line(LogLevel::warn, kLifecycle,
             "⚠️  Discovery service unavailable at http://127.0.0.1:1: capability unavailable: "
             "Service registry unavailable at http://127.0.0.1:1: ipc error (connect): UDS "
             "connection to /nonexistent/sylvarch/lattix-api-default.sock failed: No such file "
             "or directory. Continuing without discovery.")},
       {line(LogLevel::debug, kLattix,
             "LattixAPI socket not found at /nonexistent/sylvarch/lattix-api-default.sock, running "
             "standalone"),
        line(LogLevel::debug, kLifecycle, "LattixAPI not available, running standalone")},
       line(LogLevel::debug, kLattix, "LattixAPI socket not found, skipping deregister")},
  };
  for (const auto& c : cases) {
    LifecycleManager manager(build_lifecycle_config(c.env, {}, false, "0.0.0.0"), c.env,
                             "/s/kelvarn.sock", blocking_);
    EXPECT_EQ(manager.state(), ServiceState::Stopped);
    // Assembles the expected start sequence: the opening lines, then the route, STARTING → READY,
    // the LattixAPI lines, and READY → RUNNING. A failed discovery or an absent socket still
    // reaches RUNNING.
    std::vector<LogLine> expected = kStartHead;
    expected.insert(expected.end(), c.route.begin(), c.route.end());
    expected.push_back(line(LogLevel::info, kLifecycle, "Service state: STARTING → READY"));
    expected.insert(expected.end(), c.lattix_start.begin(), c.lattix_start.end());
    expected.push_back(line(LogLevel::info, kLifecycle, "Service state: READY → RUNNING"));
    // The start must succeed even though neither discovery nor LattixAPI is reachable in any case.
    EXPECT_EQ(lines_of([&] { EXPECT_TRUE(run_sync(manager.start())); }), expected);
    EXPECT_EQ(manager.state(), ServiceState::Running);

    // Stopping logs exactly three lines: the two state changes with the LattixAPI skip line
    // between them.
    EXPECT_EQ(
        lines_of([&] { run_sync(manager.stop()); }),
        (std::vector<LogLine>{
            line(LogLevel::info, kLifecycle, "Service state: RUNNING → STOPPING"), c.lattix_stop,
            line(LogLevel::info, kLifecycle, "Service state: STOPPING → STOPPED")}));
    EXPECT_EQ(manager.state(), ServiceState::Stopped);
  }
}

// A regular file at the socket path is found but refuses the connection. The registration warning
// is non-fatal, and the manager still ends up Running.
TEST_F(LifecycleTest, LattixFileThatIsNotASocketFailsTheAnnouncementOnly) {
  const std::string path = ::testing::TempDir() + "kelvarn-lattix-present.sock";
  { std::ofstream(path) << "x"; }
  // "no" disables discovery here, so the only remote step is the LattixAPI registration.
  const MapEnv env{{"KELVARN_DISCOVERY_ENABLED", "no"}, {"SYLVARCH_LATTIX_API_SOCKET", path}};
  LifecycleManager manager(build_lifecycle_config(env, {}, false, "0.0.0.0"), env,
                           "/s/kelvarn.sock", blocking_);
  const auto started = lines_of([&] { EXPECT_TRUE(run_sync(manager.start())); });
  // Searches for the warning instead of comparing the whole sequence, because only this line is
  // under test.
  EXPECT_NE(
      std::find(started.begin(), started.end(),
                line(LogLevel::warn, kLifecycle,
                     "⚠️  LattixAPI registration failed (non-fatal): ipc error (connect): "
                     "UDS connection to " +
                         path + " failed: Connection refused")),
      started.end());
  EXPECT_EQ(manager.state(), ServiceState::Running);
  // TempDir persists between runs, so the file is removed to keep later runs unaffected.
  std::filesystem::remove(path);
}

// A local discovery service that records every request it receives.
TEST_F(LifecycleTest, AdvertisesWithoutHeartbeatWhenTheIntervalIsZero) {
  kelvarn::testing::peers::DiscoveryService registry;
  const MapEnv env{{"DISCOVERY_ENDPOINT", registry.base_url()}};
  LifecycleConfig config = build_lifecycle_config(env, {}, false, "0.0.0.0");
  // An interval of zero turns the heartbeat off while advertising still takes place.
  config.heartbeat_interval_secs = 0;
  LifecycleManager manager(std::move(config), env, "/s/kelvarn.sock", blocking_);
  const auto started = lines_of([&] { EXPECT_TRUE(run_sync(manager.start())); });
  EXPECT_NE(
      std::find(started.begin(), started.end(),
                line(LogLevel::info, kLifecycle, "✅ Capabilities advertised to discovery service")),
      started.end());
  // No start line may mention a heartbeat at all.
  for (const auto& l : started) EXPECT_EQ(l.message.find("heartbeat"), std::string::npos);

  // The env has no XDG_RUNTIME_DIR or socket override, so LattixAPI is skipped as unresolvable.
  // Only the discovery service is deregistered.
  EXPECT_EQ(
      lines_of([&] { run_sync(manager.stop()); }),
      (std::vector<LogLine>{
          line(LogLevel::info, kLifecycle, "Service state: RUNNING → STOPPING"),
          line(LogLevel::debug, kLattix, "LattixAPI socket not resolvable, skipping deregister"),
          line(LogLevel::info, kLifecycle, "📢 Deregistering from discovery service..."),
          line(LogLevel::info, kLifecycle, "✅ Deregistered from discovery service"),
          line(LogLevel::info, kLifecycle, "Service state: STOPPING → STOPPED")}));
  std::vector<std::string> requests;
  for (const auto& r : registry.requests()) requests.push_back(r.method + " " + r.target);
  // Exactly one health check, one registration and one deregistration, with no heartbeat request
  // in between.
  EXPECT_EQ(requests,
            (std::vector<std::string>{"GET /health", "POST /register", "POST /deregister"}));
}

// set_state returns the previous state and logs only an actual change.
TEST_F(LifecycleTest, UnchangedStateIsNotLogged) {
  const MapEnv env;
  // A default config, and start is never called, so only set_state can log.
  LifecycleManager manager(LifecycleConfig{}, env, "/s/kelvarn.sock", blocking_);
  std::vector<LogLine> lines = lines_of([&] {
    // Setting Stopped while already Stopped returns Stopped and logs nothing. Setting Ready twice
    // logs only the first time.
    EXPECT_EQ(manager.set_state(ServiceState::Stopped), ServiceState::Stopped);
    EXPECT_EQ(manager.set_state(ServiceState::Ready), ServiceState::Stopped);
    EXPECT_EQ(manager.set_state(ServiceState::Ready), ServiceState::Ready);
  });
  EXPECT_EQ(
      lines,
      (std::vector<LogLine>{line(LogLevel::info, kLifecycle, "Service state: STOPPED → READY")}));
}

TEST_F(LifecycleTest, DiscoverySwitchAndAdvertisedEndpoints) {
  ServerOptions with_ports;
  with_ports.binrpc_port = 9100;
  with_ports.jsonrpc_port = 9200;
  const struct {
    MapEnv env;
    ServerOptions options;
    bool tcp_on;
    std::string bind;
    bool discovery;
    std::optional<std::string> endpoint;
    std::string binrpc, jsonrpc;
  } cases[] = {
      {{}, {}, false, "10.0.0.1", true, std::nullopt, "http://0.0.0.0:9001", "http://0.0.0.0:8080"},
      {{{"KELVARN_DISCOVERY_ENABLED", "false"}, {"DISCOVERY_ENDPOINT", ""}},
       {},
       false,
       "x",
       false,
       "",
       "http://0.0.0.0:9001",
       "http://0.0.0.0:8080"},
      {{{"KELVARN_DISCOVERY_ENABLED", "FALSE"}},
       {},
       false,
       "x",
       true,
       std::nullopt,
       "http://0.0.0.0:9001",
       "http://0.0.0.0:8080"},
      {{{"KELVARN_DISCOVERY_ENABLED", " no"}},
       {},
       false,
       "x",
       true,
       std::nullopt,
       "http://0.0.0.0:9001",
       "http://0.0.0.0:8080"},
      {{{"KELVARN_DISCOVERY_ENABLED", "no"},
        {"BIND_ADDRESS", "192.168.1.2"},
        {"BINRPC_PORT", "7001"},
        {"BINRPC_ENDPOINT", "tcp://b:1"}},
       {},
       false,
       "x",
       false,
       std::nullopt,
       "tcp://b:1",
       "http://192.168.1.2:8080"},
      // TCP on: both rebuilt from the effective address and ports.
      {{{"BINRPC_ENDPOINT", "tcp://b:1"}, {"JSONRPC_ENDPOINT", "tcp://j:2"}},
       with_ports,
       true,
       "127.0.0.1",
       true,
       std::nullopt,
       "http://127.0.0.1:9100",
       "http://127.0.0.1:9200"},
      {{{"USE_OS_ASSIGNED_PORTS", "yes"}},
       {},
       true,
       "::",
       true,
       std::nullopt,
       "http://:::0",
       "http://:::0"},
  };
  for (const auto& c : cases) {
    const auto config = build_lifecycle_config(c.env, c.options, c.tcp_on, c.bind);
    EXPECT_EQ(config.discovery_enabled, c.discovery);
    EXPECT_EQ(config.discovery_endpoint, c.endpoint);
    EXPECT_EQ(config.binrpc_endpoint, c.binrpc);
    EXPECT_EQ(config.jsonrpc_endpoint, c.jsonrpc);
    // Every case gets the same heartbeat default of 60 seconds, whatever the environment holds.
    EXPECT_EQ(config.heartbeat_interval_secs, 60u);
    EXPECT_TRUE(config.auto_advertise);
  }
}

// try_env takes an explicit endpoint, an override map and the environment, in falling order of
// precedence.
TEST_F(LifecycleTest, InfantDiscoveryEnvironmentStep) {
  const std::map<std::string, std::string, std::less<>> none;
  const std::map<std::string, std::string, std::less<>> empty_override{{"DISCOVERY_ENDPOINT", ""}};
  const std::map<std::string, std::string, std::less<>> override_value{
      {"DISCOVERY_ENDPOINT", "http://o"}};
  const MapEnv env{{"DISCOVERY_ENDPOINT", "http://e"}};
  const MapEnv empty_env{{"DISCOVERY_ENDPOINT", ""}};
  EXPECT_EQ(InfantDiscovery::try_env(std::nullopt, none, env), "http://e");
  EXPECT_EQ(InfantDiscovery::try_env(std::nullopt, override_value, env), "http://o");
  EXPECT_EQ(InfantDiscovery::try_env(std::nullopt, empty_override, env), std::nullopt);
  // An empty environment value counts as no endpoint.
  EXPECT_EQ(InfantDiscovery::try_env(std::nullopt, none, empty_env), std::nullopt);
  // The explicit endpoint wins over both the override and the environment.
  EXPECT_EQ(InfantDiscovery::try_env("http://x", override_value, env), "http://x");

  const auto lines = lines_of([&] {
    // The constructor logs the capability count, so its line is part of the captured sequence.
    const InfantDiscovery infant;
    EXPECT_EQ(infant.capabilities().size(), 7u);
    // The environment step succeeds, so discover returns without any DNS, mDNS or fallback lines.
    EXPECT_EQ(infant.discover(none, env), "http://e");
  });
  EXPECT_EQ(
      lines,
      (std::vector<LogLine>{
          line(LogLevel::debug, kInfant,
               "🧒 Infant discovery initialized with 7 self-capabilities"),
          line(LogLevel::info, kInfant,
               "🔍 Starting infant discovery (zero knowledge → full knowledge)..."),
          line(LogLevel::info, kInfant, "🔍 Discovery endpoint from environment: http://e"),
          line(LogLevel::info, kInfant, "✅ Discovery service found via environment: http://e")}));
}

}  // namespace
}  // namespace kelvarn::bin
