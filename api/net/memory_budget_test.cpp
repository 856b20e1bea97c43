// The memory budget across connections: several clients send messages far
// larger than a small budget at once; each is served whole and in order, the
// memory lent out stays within the budget and one message beyond it, and
// all of it comes back.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/binrpc/server.hpp"
#include "api/jsonrpc/tcp_server.hpp"
#include "api/jsonrpc/uds_server.hpp"
#include "core/runtime/memory_budget.hpp"
#include "testing/support/clients.hpp"
#include "testing/support/runtime.hpp"

namespace kelvarn::api {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::Runtime;

TEST(MemoryBudget, LargeMessagesFromManyConnectionsShareTheBudget) {
  constexpr std::size_t kBudget = 256 * 1024;
  constexpr std::size_t kMessage = 1024 * 1024;
  constexpr int kClients = 4;
  constexpr int kMessagesEach = 3;
  auto budget = std::make_shared<core::MemoryBudget>(kBudget);
  Runtime rt;
  KelvarnApiService svc;
  TcpServerSettings settings;
  settings.budget = budget;
  auto started =
      rt.run(start_jsonrpc_tcp_server("127.0.0.1:0", svc, AuthMode::Permissive, std::move(settings)));
  ASSERT_TRUE(started);
  const TcpServerHandle server = std::move(*started);
  const unsigned short port = server.local_endpoint().port();

  std::atomic<bool> sending{true};
  std::atomic<std::size_t> peak{0};
  std::thread sampler([&] {
    while (sending) {
      const std::size_t used = budget->used();
      if (used > peak) peak = used;
      std::this_thread::sleep_for(1ms);
    }
  });

  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      RawClient client = RawClient::tcp(port);
      for (int m = 0; m < kMessagesEach; ++m) {
        const int id = c * 100 + m;
        const std::string request = R"({"jsonrpc":"2.0","method":"spine.list","params":{"pad":")" +
                                    std::string(kMessage, 'p') + R"("},"id":)" +
                                    std::to_string(id) + "}\n";
        if (!client.send(request)) return;
        const std::string line = client.read_line(30s);
        if (line.find(R"("id":)" + std::to_string(id) + "}") != std::string::npos) ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  sending = false;
  sampler.join();

  EXPECT_EQ(answered, kClients * kMessagesEach);
  // One message may hold past the budget the room of its text (up to half
  // again its size) and its parsed form (its pad, about its size again).
  EXPECT_LE(peak.load(), kBudget + 5 * (kMessage + 64 * 1024) / 2);
  EXPECT_TRUE(testing::wait_until([&] { return budget->used() == 0; }));
}

// A connection idle after a large message holds none of the budget: a
// binary-RPC client that sent one large frame and waits, reading its answer,
// leaves the memory to the others.
TEST(MemoryBudget, AConnectionIdleAfterALargeMessageHoldsNothing) {
  constexpr std::size_t kBudget = 256 * 1024;
  auto budget = std::make_shared<core::MemoryBudget>(kBudget);
  Runtime rt;
  KelvarnApiService svc;
  testing::TempDir dir;
  binrpc::ServerSettings binrpc_settings;
  binrpc_settings.budget = budget;
  auto binrpc_server = rt.run(binrpc::start_binrpc_uds_server(
      dir.file("b.sock"), svc, AuthMode::Permissive, std::move(binrpc_settings)));
  ASSERT_TRUE(binrpc_server);
  TcpServerSettings tcp_settings;
  tcp_settings.budget = budget;
  auto tcp_server = rt.run(
      start_jsonrpc_tcp_server("127.0.0.1:0", svc, AuthMode::Permissive, std::move(tcp_settings)));
  ASSERT_TRUE(tcp_server);

  // A frame of 400 KiB, most of it a spine's name.
  const std::string payload =
      R"({"Request":{"context":{"trace_context":{"trace_id":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,9],)"
      R"("span_id":1,"sampling_decision":"Sampled"}},"id":1,"message":{"CreateSpine":{"request":)"
      R"({"name":")" +
      std::string(400 * 1024, 'n') + R"(","owner":"did:key:idle"}}}}})";
  const auto n = static_cast<std::uint32_t>(payload.size());
  const std::string frame = std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                        static_cast<char>(n >> 8), static_cast<char>(n)} +
                            payload;
  RawClient idle = RawClient::unix_socket(dir.file("b.sock"));
  ASSERT_TRUE(idle.send(frame));
  const auto answered = idle.read(5s, 4);
  ASSERT_GE(answered.bytes.size(), 4u);  // its answer is coming
  EXPECT_TRUE(testing::wait_until([&] { return budget->used() == 0; }));

  // Another connection's large message is served meanwhile.
  RawClient other = RawClient::tcp(tcp_server->local_endpoint().port());
  ASSERT_TRUE(other.send(R"({"jsonrpc":"2.0","method":"spine.list","params":{"pad":")" +
                         std::string(400 * 1024, 'p') + R"("},"id":2})" + "\n"));
  EXPECT_NE(other.read_line(10s).find("spine_ids"), std::string::npos);
}

// A connection waiting for memory stops waiting when the service stops
// reading: its message, cut short, is dropped and the connection ends.
TEST(MemoryBudget, AStopEndsAWaitForMemory) {
  constexpr std::size_t kBudget = 256 * 1024;
  auto budget = std::make_shared<core::MemoryBudget>(kBudget);
  auto connections = net::ConnectionRegistry::create();
  Runtime rt;
  KelvarnApiService svc;
  TcpServerSettings settings;
  settings.budget = budget;
  settings.connections = connections;
  auto server =
      rt.run(start_jsonrpc_tcp_server("127.0.0.1:0", svc, AuthMode::Permissive, std::move(settings)));
  ASSERT_TRUE(server);
  const unsigned short port = server->local_endpoint().port();
  const std::string line = R"({"jsonrpc":"2.0","method":"spine.list","params":{"pad":")" +
                           std::string(300 * 1024, 'p') + R"("},"id":1})" + "\n";

  // The memory is spent elsewhere (answers being written, say) and held by
  // a message exempt from the limit, neither given back while the service
  // stops: a new message can only wait.
  core::MemoryBudget::Claim spent;
  core::MemoryBudget::grow_now(budget, spent, kBudget);
  core::MemoryBudget::Claim exempt;
  rt.run(core::MemoryBudget::grow(budget, exempt, 1024));
  RawClient waiting = RawClient::tcp(port);
  ASSERT_TRUE(waiting.send(line.substr(0, 200 * 1024)));
  ASSERT_TRUE(testing::wait_until([&] { return budget->taker_waits(); }));

  connections->stop_reading_all();
  EXPECT_EQ(waiting.read(30s).end, RawClient::End::Closed);
}

// Waiting for memory does not count toward the Unix socket's routing time-out:
// a first line that waits longer than it for another's message is served.
TEST(MemoryBudget, AFirstLineWaitingForMemoryOutlastsTheRoutingTimeOut) {
  constexpr std::size_t kBudget = 256 * 1024;
  auto budget = std::make_shared<core::MemoryBudget>(kBudget);
  Runtime rt;
  KelvarnApiService svc;
  testing::TempDir dir;
  UdsServerSettings settings;
  settings.budget = budget;
  settings.routing_timeout = 1s;
  auto server = rt.run(
      start_jsonrpc_uds_server(dir.file("k.sock"), svc, AuthMode::Permissive, std::move(settings)));
  ASSERT_TRUE(server);
  const auto padded = [](std::size_t pad, int id) {
    return R"({"jsonrpc":"2.0","method":"spine.list","params":{"pad":")" + std::string(pad, 'p') +
           R"("},"id":)" + std::to_string(id) + "}\n";
  };

  // Routed at once; then most of a line larger than the budget, held back.
  RawClient holder = RawClient::unix_socket(dir.file("k.sock"));
  ASSERT_TRUE(holder.send(padded(0, 1)));
  ASSERT_NE(holder.read_line().find("spine_ids"), std::string::npos);
  const std::string held = padded(300 * 1024, 2);
  ASSERT_TRUE(holder.send(held.substr(0, held.size() - 10)));
  ASSERT_TRUE(testing::wait_until([&] { return budget->used() > kBudget; }));

  RawClient late = RawClient::unix_socket(dir.file("k.sock"));
  ASSERT_TRUE(late.send(padded(100 * 1024, 3)));
  ASSERT_TRUE(testing::wait_until([&] { return budget->taker_waits(); }));
  std::this_thread::sleep_for(2s);  // twice the routing time-out, waiting for memory
  ASSERT_TRUE(holder.send(held.substr(held.size() - 10)));
  EXPECT_NE(holder.read_line().find(R"("id":2)"), std::string::npos);
  EXPECT_NE(late.read_line().find(R"("id":3)"), std::string::npos);
}

}  // namespace
}  // namespace kelvarn::api
