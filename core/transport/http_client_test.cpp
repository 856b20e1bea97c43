// The direct HTTP transport against the discovery service stand-in on a real
// TCP port: answers, statuses of 400 and more as errors, the query encoding,
// refused schemes, body limits, time-outs, redirects and cancelled calls.

#include "core/transport/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "core/runtime/deadline.hpp"
#include "testing/peers/discovery_service.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::core {
namespace {

using kelvarn::testing::run_sync;
using kelvarn::testing::peers::DiscoveryMode;
using kelvarn::testing::peers::DiscoveryService;
using namespace std::chrono_literals;

// The phase ("connect", "read", ...) and message of a failed exchange.
struct Failure {
  std::string phase;
  std::string message;
};

// Records a test failure when the call succeeded or its error is not Ipc, and returns placeholder
// text so later comparisons fail with a readable message.
Failure failure_of(const Result<HttpResponse>& r) {
  EXPECT_FALSE(r.has_value());
  if (r.has_value()) return {"", "(succeeded)"};
  const auto* ipc = r.error().as_ipc();
  EXPECT_NE(ipc, nullptr) << r.error().to_string();
  if (ipc == nullptr) return {"", r.error().to_string()};
  return {ipc->phase.to_string(), ipc->message};
}

class HttpTransportTest : public ::testing::Test {
 protected:
  Result<HttpResponse> get(HttpTransport& t, std::string url) { return run_sync(t.get(url)); }
  Result<HttpResponse> post(HttpTransport& t, std::string url, nlohmann::json body) {
    return run_sync(t.post_json(url, body));
  }

  // Four threads, so several blocking transfers can run at once.
  asio::thread_pool pool_{4};
};

TEST_F(HttpTransportTest, RegistryRoutesAnswerWithStatusAndBody) {
  DiscoveryService registry;
  HttpTransport transport(pool_);
  const std::string base = registry.base_url();

  auto health = get(transport, base + "/health");
  ASSERT_TRUE(health.has_value()) << health.error().to_string();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"status":"ok"})");

  // The expected body shows keys in name, port order as sent.
  auto registered = post(transport, base + "/register", {{"name", "kelvarn"}, {"port", 9001}});
  ASSERT_TRUE(registered.has_value()) << registered.error().to_string();
  EXPECT_EQ(registered->status, 200);

  // A 204 answer carries no body.
  auto beat = post(transport, base + "/heartbeat", {{"name", "kelvarn"}});
  ASSERT_TRUE(beat.has_value()) << beat.error().to_string();
  EXPECT_EQ(beat->status, 204);
  EXPECT_EQ(beat->body, "");

  const auto requests = registry.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/health");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/register");
  EXPECT_EQ(requests[1].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[1].body, R"({"name":"kelvarn","port":9001})");
  EXPECT_TRUE(requests[1].headers.contains("user-agent"));
}

TEST_F(HttpTransportTest, StatusOf400OrMoreIsAConnectFailureNamingTheStatus) {
  DiscoveryService registry(DiscoveryMode::refuse);
  HttpTransport transport(pool_);
  const std::string health = registry.base_url() + "/health";
  const std::string reg = registry.base_url() + "/register";

  const Failure g = failure_of(get(transport, health));
  EXPECT_EQ(g.phase, "connect");
  // The URL appears twice: as given, and as curl's effective URL.
  EXPECT_EQ(g.message, "GET " + health + " failed: " + health + ": status code 404");

  const Failure p = failure_of(post(transport, reg, {{"name", "kelvarn"}}));
  EXPECT_EQ(p.phase, "connect");
  EXPECT_EQ(p.message, "POST " + reg + " failed: " + reg + ": status code 503");
}

TEST(AppendQuery, EncodesPairsAsFormData) {
  struct Case {
    std::string url;
    QueryPairs pairs;
    std::string expected;
  };
  // The "~" case shows it is escaped, as is every byte outside letters, digits and "*-._".
  const std::vector<Case> cases = {
      {"http://h/p?a=1", {{"b", "x y"}}, "http://h/p?a=1&b=x+y"},
      {"http://h/p", {{"a", "1"}, {"b", "2"}}, "http://h/p?a=1&b=2"},
      {"http://h/p?", {{"a", "1"}}, "http://h/p?a=1"},
      {"http://h/p?a=1#top", {{"b", "2"}}, "http://h/p?a=1&b=2#top"},
      {"http://h/p#top?x", {{"b", "2"}}, "http://h/p?b=2#top?x"},
      {"http://h/p", {{"k", "&=+?/#%~"}}, "http://h/p?k=%26%3D%2B%3F%2F%23%25%7E"},
      {"http://h/p", {{"*-._", "AZaz09"}}, "http://h/p?*-._=AZaz09"},
      {"http://h/p", {{"n\xC3\xA9", "\xE2\x82\xAC"}}, "http://h/p?n%C3%A9=%E2%82%AC"},
      {"http://h/p", {}, "http://h/p"},
      // Not a URL: the pairs are dropped and the request fails on it.
      {"::not a url", {{"a", "1"}}, "::not a url"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(append_query(c.url, c.pairs), c.expected) << c.url;
  }
}

TEST_F(HttpTransportTest, QueryPairsReachThePeerAndFailuresNameTheUrlAsGiven) {
  DiscoveryService registry;
  HttpTransport transport(pool_);
  // The fragment is never sent. The new pairs follow the existing "a=1" with '&'.
  const std::string url = registry.base_url() + "/health?a=1#frag";
  auto r = run_sync(transport.get_with_query(url, {{"b", "x y"}, {"c", "\xC3\xA9"}}));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(registry.requests().size(), 1u);
  EXPECT_EQ(registry.requests()[0].target, "/health?a=1&b=x+y&c=%C3%A9");

  const std::string missing = registry.base_url() + "/missing";
  const Failure f = failure_of(run_sync(transport.get_with_query(missing, {{"q", "1"}})));
  // The message names the URL as given, then the effective URL with the query appended.
  EXPECT_EQ(f.message, "GET " + missing + " failed: " + missing + "?q=1: status code 404");
}

TEST_F(HttpTransportTest, RequestsThatCannotBeSentAreConnectFailures) {
  DiscoveryService registry;
  HttpTransport transport(pool_);
  DiscoveryService closed;
  const std::string closed_url = closed.base_url() + "/health";
  // Stopping the service after taking its URL leaves a port that refuses connections.
  closed.stop();
  const std::vector<std::string> urls = {
      "https://127.0.0.1:" + std::to_string(registry.port()) + "/health",
      "ftp://127.0.0.1:" + std::to_string(registry.port()) + "/health",
      "::not a url",
      closed_url,
  };
  for (const auto& url : urls) {
    const Failure f = failure_of(get(transport, url));
    EXPECT_EQ(f.phase, "connect") << url;
    EXPECT_TRUE(f.message.starts_with("GET " + url + " failed: ")) << f.message;
  }
  // Neither scheme was tried on the wire.
  EXPECT_EQ(registry.connections(), 0u);
}

TEST_F(HttpTransportTest, RedirectsAreFollowedUpToFive) {
  DiscoveryService registry;
  HttpTransport transport(pool_);
  // With kMaxRedirects at 5, this chain stays within the limit and the one below goes past it.
  auto five = get(transport, registry.base_url() + "/redirect/4");
  ASSERT_TRUE(five.has_value()) << five.error().to_string();
  EXPECT_EQ(five->body, R"({"status":"ok"})");

  const std::string six = registry.base_url() + "/redirect/5";
  const Failure f = failure_of(get(transport, six));
  EXPECT_EQ(f.phase, "connect");
  EXPECT_TRUE(f.message.starts_with("GET " + six + " failed: ")) << f.message;

  // A redirect is held to plain HTTP as well.
  const std::string to_https = registry.base_url() + "/redirect/https";
  const std::size_t before = registry.connections();
  const Failure h = failure_of(get(transport, to_https));
  EXPECT_EQ(h.phase, "connect");
  EXPECT_TRUE(h.message.starts_with("GET " + to_https + " failed: ")) << h.message;
  // Only the first plain HTTP hop connects. The https target is refused before any connection.
  EXPECT_EQ(registry.connections(), before + 1);
}

TEST_F(HttpTransportTest, BodyOverOneMebibyteIsAReadFailure) {
  // Oversize mode sends a body past kBodyLimit, so on_body sets overflow.
  DiscoveryService registry(DiscoveryMode::oversize);
  HttpTransport transport(pool_);
  const Failure f = failure_of(post(transport, registry.base_url() + "/register", {{"name", "k"}}));
  EXPECT_EQ(f.phase, "read");
  EXPECT_TRUE(f.message.starts_with("reading response body: ")) << f.message;
}

TEST_F(HttpTransportTest, SilentPeerTimesOutBeforeTheHeadAsConnectAndInTheBodyAsRead) {
  // A one-second read time-out keeps both waits short.
  HttpTransport transport(pool_, std::chrono::seconds(1));

  DiscoveryService hanging(DiscoveryMode::hang);
  const std::string url = hanging.base_url() + "/heartbeat";
  // No head ever arrives, so head_done stays false and the stall is a Connect error.
  const Failure before = failure_of(post(transport, url, {{"name", "kelvarn"}}));
  EXPECT_EQ(before.phase, "connect");
  EXPECT_TRUE(before.message.starts_with("POST " + url + " failed: ")) << before.message;

  DiscoveryService stalling(DiscoveryMode::stall_body);
  // The head arrives, then the body stops, so the same stall becomes a Read error.
  const Failure during = failure_of(get(transport, stalling.base_url() + "/health"));
  EXPECT_EQ(during.phase, "read");
  EXPECT_TRUE(during.message.starts_with("reading response body: ")) << during.message;
}

TEST_F(HttpTransportTest, ConcurrentCallsShareOneTransport) {
  DiscoveryService registry;
  HttpTransport transport(pool_);
  const std::string url = registry.base_url() + "/health";
  constexpr int kCalls = 16;
  std::vector<int> statuses(kCalls, 0);
  // Sixteen coroutines share one io_context and one transport, so all transfers go through the
  // same Agent and its shared connection cache.
  asio::io_context ctx;
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await transport.get(url);
          statuses[i] = r ? r->status : -1;
        },
        asio::detached);
  }
  ctx.run();
  EXPECT_EQ(statuses, std::vector<int>(kCalls, 200));
  EXPECT_EQ(registry.requests().size(), static_cast<std::size_t>(kCalls));
}

// A direct call whose caller gives up ends at once, and its transfer stops
// soon after instead of running into the 30 s read time-out.
TEST(HttpTransportCancel, DeadlineEndsTheCallAndItsTransfer) {
  DiscoveryService hanging(DiscoveryMode::hang);
  // With one pool thread, join returns only after the single transfer has ended, so the elapsed
  // time measures how soon the stop ended it.
  asio::thread_pool pool(1);
  HttpTransport transport(pool);
  const auto began = std::chrono::steady_clock::now();
  // The deadline cancels the awaiting call after 300 ms; the job's stop token then reaches
  // on_progress.
  const auto outcome = run_sync(before_deadline(std::chrono::steady_clock::now() + 300ms,
                                                transport.get(hanging.base_url() + "/x")));
  EXPECT_FALSE(outcome.has_value());
  pool.join();
  // Far below the read time-out that an unstopped transfer would wait for.
  EXPECT_LT(std::chrono::steady_clock::now() - began, HttpTransport::kReadTimeout / 3);
}

}  // namespace
}  // namespace kelvarn::core
