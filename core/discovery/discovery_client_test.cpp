// The discovery-service client against the discovery service and LattixAPI
// stand-ins on real sockets: the choice of transport while connecting, the
// advertisement as the service receives it, the request paths, the texts of
// failed requests, and the deadline on a silent service.

#include "core/discovery/discovery_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio/thread_pool.hpp>

#include "core/log.hpp"
#include "core/transport/http_client.hpp"
#include "core/transport/lattix_api.hpp"
#include "testing/peers/discovery_service.hpp"
#include "testing/peers/lattix_api.hpp"
#include "testing/peers/peer_testing.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::core {
namespace {

using kelvarn::testing::run_sync;
using kelvarn::testing::peers::DiscoveryMode;
using kelvarn::testing::peers::DiscoveryService;
using kelvarn::testing::peers::LattixApiPeer;
using kelvarn::testing::peers::LattixMode;
using kelvarn::testing::peers::TempDir;
using kelvarn::testing::peers::TunnelReply;
using namespace std::chrono_literals;

// The log target that the fallback test raises to debug level and then looks for in the captured
// lines.
constexpr std::string_view kLogTarget = "kelvarn_core::discovery_client";

// "ok" or the error's display.
template <class T>
std::string shown(const Result<T>& r) {
  // Folds success and failure into one string, so a single EXPECT_EQ checks both the outcome and
  // the exact error text, and a failing check prints the error.
  return r ? "ok" : r.error().to_string();
}

// The "url" of each "http.request" the LattixAPI stand-in received.
std::vector<std::string> tunnelled_urls(const LattixApiPeer& peer) {
  std::vector<std::string> urls;
  for (const auto& payload : peer.requests()) {
    urls.push_back(nlohmann::json::parse(payload)["params"]["url"].get<std::string>());
  }
  return urls;
}

// pool_ runs the asynchronous work of connect and of every direct HttpTransport the tests build.
// dir_ supplies socket paths in a temporary directory.
class DiscoveryClientTest : public ::testing::Test {
 protected:
  Result<DiscoveryClient> connect(std::string endpoint,
                                  std::optional<std::filesystem::path> socket) {
    // run_sync blocks until the connect coroutine finishes, so each test reads a finished Result.
    return run_sync(DiscoveryClient::connect(std::move(endpoint), std::move(socket), pool_));
  }
  // A client over the tunnel to `peer`, without a probe.
  static DiscoveryClient tunnelled(const LattixApiPeer& peer, std::string endpoint) {
    return DiscoveryClient(std::move(endpoint),
                           std::make_shared<LattixApiTransport>(peer.socket_path()));
  }

  asio::thread_pool pool_{2};
  TempDir dir_;
};

// The cases fix the edge rules. A bracketed IPv6 host is skipped, and a colon after the path does
// not count. A bare number parses, and a leading plus is accepted. Leading zeros are allowed, but
// a trailing space, a minus sign or an empty port is rejected. 65535 is the largest accepted
// value, and 65536 and above give nothing.
TEST(PortFromUrl, TakesTheDigitsAfterTheLastColonOfTheAuthority) {
  const struct {
    std::string_view url;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"http://0.0.0.0:9001", 9001},
      {"http://[::1]:8080/path", 8080},
      {"http://[::1]/path", std::nullopt},
      {"http://host", std::nullopt},
      {"http://host/a:1", std::nullopt},
      {"host:+42", 42},
      {"9001", 9001},
      {"tcp://h:7://x:1", 7},
      {"http://h:65535", 65535},
      {"http://h:70000", std::nullopt},
      {"http://h:65536", std::nullopt},
      {"http://h:0", 0},
      {"http://h:-1", std::nullopt},
      {"http://h:+", std::nullopt},
      {"+", std::nullopt},
      {"http://h:", std::nullopt},
      {"http://h:80 ", std::nullopt},
      {"http://h:00000000000000000080", 80},
      {"", std::nullopt},
  };
  // Streams the input URL into the failure message, so a failing row names its case.
  for (const auto& c : cases) EXPECT_EQ(port_from_url(c.url), c.port) << c.url;
}

// The expected body shows object keys in sorted order with no whitespace. The first endpoint is
// sent as binrpc with a null health_check, and the second as jsonrpc with "/health".
TEST_F(DiscoveryClientTest, AdvertisementReachesTheServiceAsSortedCompactJson) {
  DiscoveryService registry;
  const DiscoveryClient client(registry.base_url(), std::make_shared<HttpTransport>(pool_));
  // The first URL names its port; the second does not, so its own is sent.
  const auto r = run_sync(client.advertise({"http://0.0.0.0:9001", 1}, {"http://host/rpc", 8080}));
  // ASSERT rather than EXPECT, so requests[0] is never read after a failed call.
  ASSERT_EQ(shown(r), "ok");
  const auto requests = registry.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/register");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].body,
            R"({"capabilities":["permanent-ledger","waypoint-anchoring","certificate-authority",)"
            R"("proof-generation","temporal-tracking","public-anchoring","bond-ledger"],)"
            R"("endpoints":[{"address":"http://0.0.0.0:9001","health_check":null,"port":9001,)"
            R"("protocol":"binrpc"},{"address":"http://host/rpc","health_check":"/health",)"
            R"("port":8080,"protocol":"jsonrpc"}],"metadata":{"language":"C++",)"
            R"("rpc_style":"asio coroutines, JSON-RPC 2.0 + binary RPC",)"
            R"("storage_backend":"in-memory","unsafe_code":"false","version":"0.9.16",)"
            R"("zero_copy":"true"},"name":"kelvarn","primary_role":"permanent-ledger"})");
}

// With no socket path, connect logs the tunnel failure at debug level and then probes /health over
// direct HTTP.
TEST_F(DiscoveryClientTest, WithoutASocketPathConnectsDirectlyAfterTheFallbackLine) {
  // Raised before the capture so the debug line is emitted at all. Reset right after connect so
  // later tests run at the default levels.
  set_level_for(kLogTarget, LogLevel::debug);
  DiscoveryService registry;
  LogCapture log;
  auto client = connect(registry.base_url(), std::nullopt);
  reset_log_levels();
  ASSERT_EQ(shown(client), "ok");
  EXPECT_TRUE(
      log.contains(LogLevel::debug, kLogTarget,
                   "Spirex Atomic transport unavailable, falling back: ipc error (connect): "
                   "LattixAPI socket not found: set SYLVARCH_LATTIX_API_SOCKET or "
                   "XDG_RUNTIME_DIR with a valid family_id"));
  // The only request connect makes is the /health probe; heartbeat and deregister then go to the
  // same service.
  ASSERT_EQ(registry.requests().size(), 1u);
  EXPECT_EQ(registry.requests()[0].target, "/health");
  EXPECT_EQ(shown(run_sync(client->heartbeat())), "ok");
  EXPECT_EQ(shown(run_sync(client->deregister())), "ok");

  // The direct transport reports a 404 as a failure, so the probe fails.
  DiscoveryService refusing(DiscoveryMode::refuse);
  const std::string ep = refusing.base_url();
  EXPECT_EQ(shown(connect(ep, std::nullopt)),
            "capability unavailable: Service registry unavailable at " + ep +
                ": ipc error (connect): GET " + ep + "/health failed: " + ep +
                "/health: status code 404");
}

TEST_F(DiscoveryClientTest, ThroughTheTunnelAnyStatusIsReachable) {
  LattixApiPeer peer(dir_.file("lattix.sock"));  // every route answers 404
  DiscoveryService registry;
  auto client = connect(registry.base_url(), peer.socket_path());
  ASSERT_EQ(shown(client), "ok");
  EXPECT_EQ(tunnelled_urls(peer), std::vector<std::string>{registry.base_url() + "/health"});
  // Zero connections to the service proves the probe went only through the socket.
  EXPECT_EQ(registry.connections(), 0u);
}

// A socket path that names no file makes connect fail with the UDS error, and the zero connection
// count shows it did not try direct HTTP instead.
TEST_F(DiscoveryClientTest, ASocketPathWithoutAnOrchestratorNeverFallsBackToDirectHttp) {
  DiscoveryService registry;
  const std::string socket = dir_.file("absent.sock");
  EXPECT_EQ(shown(connect(registry.base_url(), socket)),
            "capability unavailable: Service registry unavailable at " + registry.base_url() +
                ": ipc error (connect): UDS connection to " + socket +
                " failed: No such file or directory");
  EXPECT_EQ(registry.connections(), 0u);
}

TEST_F(DiscoveryClientTest, EndpointIsJoinedToEachPathAsGiven) {
  const std::string ep = "http://registry.test/";
  LattixApiPeer peer(dir_.file("lattix.sock"), LattixMode::normal,
                     {{{"GET", ep + "/health"}, {200, "{}"}},
                      {{"POST", ep + "/register"}, {201, ""}},
                      {{"POST", ep + "/heartbeat"}, {204, ""}},
                      {{"POST", ep + "/deregister"}, {299, ""}}});
  auto client = connect(ep, peer.socket_path());
  ASSERT_EQ(shown(client), "ok");
  EXPECT_EQ(shown(run_sync(client->advertise({"a", 1}, {"b", 2}))), "ok");
  EXPECT_EQ(shown(run_sync(client->heartbeat())), "ok");
  EXPECT_EQ(shown(run_sync(client->deregister())), "ok");
  EXPECT_EQ(tunnelled_urls(peer),
            (std::vector<std::string>{
                "http://registry.test//health", "http://registry.test//register",
                "http://registry.test//heartbeat", "http://registry.test//deregister"}));
  // Heartbeat and deregistration carry the service's name only.
  const auto beat = nlohmann::json::parse(peer.requests().at(2));
  EXPECT_EQ(beat["params"]["body"], R"({"name":"kelvarn"})");
}

// Through the tunnel, 199, 300 and 503 each fail with phase http_{status} and a message naming the
// request, while 200 succeeds.
TEST_F(DiscoveryClientTest, StatusesOutside2xxAndTransportErrorsNameTheRequest) {
  const std::string ep = "http://d";
  LattixApiPeer peer(dir_.file("lattix.sock"));
  const auto client = tunnelled(peer, ep);
  const struct {
    std::uint16_t status;
    std::string advertise, heartbeat, deregister;
  } cases[] = {
      {503, "ipc error (http_503): Advertisement failed with status: 503",
       "ipc error (http_503): Heartbeat failed with status: 503",
       "ipc error (http_503): Deregister failed with status: 503"},
      {300, "ipc error (http_300): Advertisement failed with status: 300",
       "ipc error (http_300): Heartbeat failed with status: 300",
       "ipc error (http_300): Deregister failed with status: 300"},
      {199, "ipc error (http_199): Advertisement failed with status: 199",
       "ipc error (http_199): Heartbeat failed with status: 199",
       "ipc error (http_199): Deregister failed with status: 199"},
      {200, "ok", "ok", "ok"},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/register", "/heartbeat", "/deregister"}) {
      // Each case reroutes all three POST paths before the calls, so one client sees every status
      // in turn.
      peer.set_route("POST", ep + path, TunnelReply{c.status, "{}"});
    }
    EXPECT_EQ(shown(run_sync(client.advertise({"a", 1}, {"b", 2}))), c.advertise);
    EXPECT_EQ(shown(run_sync(client.heartbeat())), c.heartbeat);
    EXPECT_EQ(shown(run_sync(client.deregister())), c.deregister);
  }

  // A transport error is wrapped with the request's name, phase connect.
  DiscoveryService refusing(DiscoveryMode::refuse);
  const std::string direct = refusing.base_url();
  const DiscoveryClient failing(direct, std::make_shared<HttpTransport>(pool_));
  const auto wrapped = [&](std::string what, std::string path) {
    return "ipc error (connect): " + what + " failed: ipc error (connect): POST " + direct + path +
           " failed: " + direct + path + ": status code 503";
  };
  EXPECT_EQ(shown(run_sync(failing.advertise({"a", 1}, {"b", 2}))),
            wrapped("Advertisement", "/register"));
  EXPECT_EQ(shown(run_sync(failing.heartbeat())), wrapped("Heartbeat", "/heartbeat"));
  EXPECT_EQ(shown(run_sync(failing.deregister())), wrapped("Deregister", "/deregister"));
}

// deregister(300ms) sets the limit. The inner phase is read, since the connection opened but no
// reply came, and the outer wrapper is still connect.
TEST_F(DiscoveryClientTest, SilentServiceFailsTheDeregistrationAtItsLimit) {
  DiscoveryService hanging(DiscoveryMode::hang);
  const std::string ep = hanging.base_url();
  const DiscoveryClient client(ep, std::make_shared<HttpTransport>(pool_));
  EXPECT_EQ(shown(run_sync(client.deregister(300ms))),
            "ipc error (connect): Deregister failed: ipc error (read): POST " + ep +
                "/deregister: timed out after 300ms");

  // The same through the tunnel, whose orchestrator never answers.
  LattixApiPeer silent(dir_.file("silent.sock"), LattixMode::hang);
  EXPECT_EQ(shown(run_sync(tunnelled(silent, "http://d").deregister(300ms))),
            "ipc error (connect): Deregister failed: ipc error (read): POST "
            "http://d/deregister: timed out after 300ms");
}

}  // namespace
}  // namespace kelvarn::core
