// The service as a member of its family, end to end: the real binary with the
// stand-in discovery service and LattixAPI (in this process, on real
// sockets), from the start through the heartbeat to the withdrawals at
// SIGTERM, including peers that stop answering.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/nlohmann.hpp"
#include "testing/peers/discovery_service.hpp"
#include "testing/peers/lattix_api.hpp"
#include "testing/peers/peer_testing.hpp"
#include "tests/process.hpp"

namespace kelvarn::e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::peers::DiscoveryMode;
using testing::peers::DiscoveryService;
using testing::peers::LattixApiPeer;
using testing::peers::LattixMode;
using testing::peers::TempDir;

constexpr auto kLimit = 30s;
// Long enough for a shutdown whose two withdrawals both time out.
constexpr auto kStopLimit = 15s;
constexpr std::string_view kLifecycle = "kelvarn_core::service::lifecycle: ";
constexpr std::string_view kLattix = "kelvarn_core::lattix_api: ";

std::string lifecycle_line(std::string_view message) {
  return std::string(kLifecycle) + std::string(message);
}

// The positions of `lines` in `text`, each after the one before; fails on
// the first one missing.
::testing::AssertionResult in_order(const std::string& text,
                                    const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const auto& l : lines) {
    const auto found = text.find(l, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing, or out of order: " << l << "\n" << text;
    }
    at = found + l.size();
  }
  return ::testing::AssertionSuccess();
}

// The discovery service's address as the tunnel knows it.
constexpr std::string_view kRegistry = "http://registry.family";

// The orchestrator's tunnel, answering the discovery routes of kRegistry.
testing::peers::TunnelRoutes registry_routes(std::uint16_t register_status) {
  const std::string endpoint(kRegistry);
  return {{{"GET", endpoint + "/health"}, {200, R"({"status":"ok"})"}},
          {{"POST", endpoint + "/register"}, {register_status, "{}"}},
          {{"POST", endpoint + "/heartbeat"}, {204, ""}},
          {{"POST", endpoint + "/deregister"}, {204, ""}}};
}

class FamilyService : public ::testing::Test {
 protected:
  // Starts the binary with `env` added; the JSON-RPC socket is given on the
  // command line, and the environment names another one.
  void start(Environment extra) {
    socket_ = dir_.file("listened.sock");
    Environment env{{"NO_COLOR", "1"},
                    {"LOG_FILTER",
                     "info,kelvarn_core::service::lifecycle=debug,kelvarn_core::lattix_api=debug"},
                    {"KELVARN_SOCKET", dir_.file("named-by-env.sock")}};
    add_sanitizer_settings(env);
    for (auto& [name, value] : extra) env[name] = std::move(value);
    service_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{KELVARN_BINARY, "server", "--socket", socket_}, env);
  }
  // Whether the service came up. The signal handlers are installed right
  // after the last start-up line; a signal sent before that would end the
  // process the default way, so the test waits for them.
  bool running() {
    return service_->wait_for_output("  binrpc UDS: ", kLimit) &&
           service_->wait_for_signal_handlers(kLimit);
  }

  // Starts the service with the orchestrator stand-in, which tunnels the
  // discovery service at kRegistry; the advertisement gets `register_status`.
  LattixApiPeer& start_with_orchestrator(std::uint16_t register_status = 200) {
    orchestrator_ = std::make_unique<LattixApiPeer>(dir_.file("lattix.sock"), LattixMode::normal,
                                                    registry_routes(register_status));
    start({{"SYLVARCH_LATTIX_API_SOCKET", orchestrator_->socket_path()},
           {"DISCOVERY_ENDPOINT", std::string(kRegistry)}});
    return *orchestrator_;
  }

  TempDir dir_;
  std::unique_ptr<LattixApiPeer> orchestrator_;
  std::string socket_;
  std::unique_ptr<BackgroundProcess> service_;
};

// (method, params) of each request the orchestrator received.
std::vector<std::pair<std::string, json>> calls(const LattixApiPeer& peer) {
  std::vector<std::pair<std::string, json>> out;
  for (const auto& payload : peer.requests()) {
    const json request = json::parse(payload);
    out.emplace_back(request.at("method"), request.at("params"));
  }
  return out;
}

TEST_F(FamilyService, WithAnOrchestratorFromStartToStop) {
  const std::string endpoint(kRegistry);
  LattixApiPeer& orchestrator = start_with_orchestrator();
  ASSERT_TRUE(running()) << service_->out();
  ASSERT_TRUE(service_->wait_for_output("Heartbeat sent to service registry", kLimit))
      << service_->out();

  EXPECT_TRUE(
      in_order(service_->out(),
               {lifecycle_line("Service state: STOPPED → STARTING"),
                lifecycle_line("📡 Connecting to discovery service at " + endpoint + "..."),
                lifecycle_line("✅ Connected to discovery service"),
                lifecycle_line("📢 Advertising Kelvarn capabilities to discovery service..."),
                lifecycle_line("✅ Capabilities advertised to discovery service"),
                lifecycle_line("❤️  Starting heartbeat task (interval: 60s)"),
                lifecycle_line("Service state: STARTING → READY"),
                lifecycle_line("✅ Registered with LattixAPI"),
                lifecycle_line("Service state: READY → RUNNING"),
                "UDS JSON-RPC server listening on " + socket_}));

  // The probe and the advertisement first, through the tunnel; then the
  // heartbeat and the announcement, in either order.
  auto received = calls(orchestrator);
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0], (std::pair<std::string, json>{
                             "http.request", {{"method", "GET"}, {"url", endpoint + "/health"}}}));
  EXPECT_EQ(received[1].second.at("url"), endpoint + "/register");
  const json advertisement = json::parse(received[1].second.at("body").get<std::string>());
  EXPECT_EQ(advertisement.at("name"), "kelvarn");
  EXPECT_EQ(advertisement.at("endpoints")[0], (json{{"address", "http://0.0.0.0:9001"},
                                                    {"health_check", nullptr},
                                                    {"port", 9001},
                                                    {"protocol", "binrpc"}}));
  std::map<std::string, json> rest;
  for (std::size_t i = 2; i < received.size(); ++i) {
    const auto& [method, params] = received[i];
    rest[method == "http.request" ? params.at("url").get<std::string>() : method] = params;
  }
  ASSERT_TRUE(rest.contains(endpoint + "/heartbeat"));
  EXPECT_EQ(rest[endpoint + "/heartbeat"].at("body"), R"({"name":"kelvarn"})");
  ASSERT_TRUE(rest.contains("vantid.announce"));
  // The announcement names the socket the service listens on.
  EXPECT_EQ(rest["vantid.announce"].at("socket"), socket_);
  EXPECT_EQ(rest["vantid.announce"].at("pid"), service_->pid());

  EXPECT_EQ(service_->stop(SIGTERM, kStopLimit), 0) << service_->err();
  EXPECT_TRUE(in_order(
      service_->out(),
      {"Received SIGTERM, initiating graceful shutdown...",
       lifecycle_line("Service state: RUNNING → STOPPING"),
       lifecycle_line("Waiting for heartbeat task to complete..."),
       lifecycle_line("Heartbeat task shutting down"), lifecycle_line("Heartbeat task ended"),
       lifecycle_line("📢 Deregistering from discovery service..."),
       lifecycle_line("✅ Deregistered from discovery service"),
       lifecycle_line("Service state: STOPPING → STOPPED"), "Kelvarn service stopped"}));
  received = calls(orchestrator);
  ASSERT_EQ(received.size(), 6u);
  EXPECT_EQ(received[4],
            (std::pair<std::string, json>{"lifecycle.deregister", {{"name", "kelvarn"}}}));
  EXPECT_EQ(received[5].second.at("url"), endpoint + "/deregister");
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

TEST_F(FamilyService, DirectDiscoveryAndPeersThatStopAnsweringAtShutdown) {
  DiscoveryService registry;
  start({{"DISCOVERY_ENDPOINT", registry.base_url()}});
  ASSERT_TRUE(running()) << service_->out();
  ASSERT_TRUE(service_->wait_for_output("Heartbeat sent to service registry", kLimit))
      << service_->out();
  EXPECT_NE(service_->out().find(std::string(kLattix) +
                                 "LattixAPI socket not resolvable (XDG_RUNTIME_DIR unset)"),
            std::string::npos);

  auto requests = registry.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /health");
  EXPECT_EQ(requests[1].method + " " + requests[1].target, "POST /register");
  EXPECT_EQ(requests[1].headers["content-type"], "application/json");
  EXPECT_EQ(requests[1].body,
            R"({"capabilities":["permanent-ledger","waypoint-anchoring","certificate-authority",)"
            R"("proof-generation","temporal-tracking","public-anchoring","bond-ledger"],)"
            R"("endpoints":[{"address":"http://0.0.0.0:9001","health_check":null,"port":9001,)"
            R"("protocol":"binrpc"},{"address":"http://0.0.0.0:8080","health_check":"/health",)"
            R"("port":8080,"protocol":"jsonrpc"}],"metadata":{)" +
                requests[1].body.substr(requests[1].body.find("\"language\"")));
  EXPECT_NE(requests[1].body.find(R"("unsafe_code":"false","version":"0.9.16","zero_copy":"true"},)"
                                  R"("name":"kelvarn","primary_role":"permanent-ledger"})"),
            std::string::npos)
      << requests[1].body;
  EXPECT_EQ(requests[2].method + " " + requests[2].target + " " + requests[2].body,
            R"(POST /heartbeat {"name":"kelvarn"})");

  // The registry goes silent: the withdrawal gives up after its limit and the
  // service still stops cleanly.
  registry.set_mode(DiscoveryMode::hang);
  EXPECT_EQ(service_->stop(SIGTERM, kStopLimit), 0) << service_->err();
  EXPECT_TRUE(in_order(
      service_->out(),
      {lifecycle_line("📢 Deregistering from discovery service..."),
       lifecycle_line("⚠️  Deregister failed (non-fatal): ipc error (connect): Deregister "
                      "failed: ipc error (read): POST " +
                      registry.base_url() + "/deregister: timed out after 3s"),
       lifecycle_line("Service state: STOPPING → STOPPED"), "Kelvarn service stopped"}));
  requests = registry.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].method + " " + requests[3].target + " " + requests[3].body,
            R"(POST /deregister {"name":"kelvarn"})");
}

TEST_F(FamilyService, StopWhileAHeartbeatGoesUnanswered) {
  // The heartbeat request is in flight when SIGTERM comes: it is abandoned at
  // once, well before its own 10 s limit, and the withdrawal follows.
  DiscoveryService registry(DiscoveryMode::hang_heartbeat);
  start({{"DISCOVERY_ENDPOINT", registry.base_url()}});
  ASSERT_TRUE(running()) << service_->out();
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (registry.requests().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(registry.requests().size(), 3u);
  EXPECT_EQ(service_->stop(SIGTERM, 5s), 0) << service_->out();
  EXPECT_TRUE(in_order(
      service_->out(),
      {lifecycle_line("Waiting for heartbeat task to complete..."),
       lifecycle_line("Heartbeat task shutting down"), lifecycle_line("Heartbeat task ended"),
       lifecycle_line("✅ Deregistered from discovery service"), "Kelvarn service stopped"}));
  EXPECT_EQ(service_->out().find("Heartbeat failed"), std::string::npos);
}

TEST_F(FamilyService, SilentOrchestratorAtShutdownDoesNotHoldTheExit) {
  LattixApiPeer& orchestrator = start_with_orchestrator();
  ASSERT_TRUE(running()) << service_->out();
  orchestrator.set_mode(LattixMode::hang);
  EXPECT_EQ(service_->stop(SIGTERM, kStopLimit), 0) << service_->err();
  EXPECT_TRUE(in_order(
      service_->out(),
      {std::string(kLattix) +
           "LattixAPI deregister returned error: ipc error (read): LattixAPI deregistration "
           "lifecycle.deregister: read timeout (3s)",
       lifecycle_line("⚠️  Deregister failed (non-fatal): "),
       lifecycle_line("Service state: STOPPING → STOPPED"), "Kelvarn service stopped"}));
}

TEST_F(FamilyService, RefusedAdvertisementEndsTheStart) {
  start_with_orchestrator(503);
  EXPECT_EQ(service_->wait(kLimit), 1) << service_->out();
  EXPECT_NE(service_->out().find("fatal: Failed to start lifecycle manager: ipc error (http_503): "
                                 "Advertisement failed with status: 503"),
            std::string::npos)
      << service_->out();
  EXPECT_EQ(service_->out().find("Service state: STARTING → READY"), std::string::npos);
  EXPECT_EQ(service_->out().find("UDS JSON-RPC server listening"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

}  // namespace
}  // namespace kelvarn::e2e
