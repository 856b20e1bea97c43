// Batches over a real connection: answers written out in parts as the batch
// runs, arriving whole and in member order, while another connection on the
// same event loop is served between the batch's members.

#include "api/jsonrpc/line_exchange.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/jsonrpc/payload.hpp"
#include "api/jsonrpc/tcp_server.hpp"
#include "core/json/nlohmann.hpp"
#include "testing/support/clients.hpp"
#include "testing/support/runtime.hpp"

namespace kelvarn::api {
namespace {

using testing::RawClient;
using namespace std::chrono_literals;

nlohmann::json ask(RawClient& client, std::string_view request) {
  client.send(fmt::format("{}\n", request));
  return nlohmann::json::parse(client.read_line());
}

TEST(BatchOverConnection, OtherConnectionsOfTheLoopAreServedBetweenMembers) {
  testing::Runtime runtime;  // one loop: the listener and both connections share it
  KelvarnApiService service;
  auto started =
      runtime.run(start_jsonrpc_tcp_server("127.0.0.1:0", service, AuthMode::Permissive));
  ASSERT_TRUE(started) << started.error().to_string();
  const unsigned short port = started->local_endpoint().port();

  RawClient other = RawClient::tcp(port);
  const auto created = ask(
      other,
      R"({"jsonrpc":"2.0","method":"spine.create","params":{"name":"n","owner":"did:example:a"},"id":0})");
  const std::string spine_id = created["result"]["spine_id"];

  const std::string status_request = fmt::format(
      R"({{"jsonrpc":"2.0","method":"spine.status","params":{{"spine_id":"{}"}},"id":1}})",
      spine_id);

  // A full batch of appends sent as notifications: nothing is written until
  // it ends. Each carries some data, so that the batch takes a while.
  const std::string data(2048, 'x');
  std::string batch = "[";
  for (std::size_t k = 0; k < kMaxBatchMembers; ++k) {
    if (k > 0) batch += ',';
    batch += fmt::format(
        R"({{"jsonrpc":"2.0","method":"entry.append","params":{{"spine_id":"{}","entry_type":)"
        R"({{"MetadataUpdate":{{"field":"f","value":"{}"}}}},"committer":"did:example:a"}}}})",
        spine_id, data);
  }
  batch += "]\n";
  RawClient batcher = RawClient::tcp(port);
  ASSERT_TRUE(batcher.send(batch));

  // Asked over and over, the other connection sees the spine part-way
  // through the batch: its questions are answered between members.
  std::vector<std::uint64_t> heights;
  for (int tries = 0; tries < 20000; ++tries) {
    heights.push_back(ask(other, status_request)["result"]["entry_count"]);
    if (heights.back() == kMaxBatchMembers + 1) break;
  }
  ASSERT_EQ(heights.back(), kMaxBatchMembers + 1);
  EXPECT_TRUE(std::ranges::any_of(heights, [](std::uint64_t h) {
    return h > 1 && h < kMaxBatchMembers + 1;
  })) << "the other connection was answered only before or after the whole batch";

  // A batch whose answers pass the flush size several times arrives whole:
  // one line, every member in order.
  batch = "[";
  for (std::size_t k = 0; k < kMaxBatchMembers; ++k) {
    if (k > 0) batch += ',';
    batch += fmt::format(
        R"({{"jsonrpc":"2.0","method":"spine.status","params":{{"spine_id":"{}"}},"id":{}}})",
        spine_id, k);
  }
  batch += "]\n";
  ASSERT_TRUE(batcher.send(batch));
  std::string received;
  while (received.empty() || received.back() != '\n') {
    auto more = batcher.read(10s, 1);
    ASSERT_FALSE(more.bytes.empty()) << "the batch's answer stopped after " << received.size();
    received += more.bytes;
  }
  ASSERT_GT(received.size(), 2 * kReplyFlushSize);
  const auto answers = nlohmann::json::parse(received);
  ASSERT_EQ(answers.size(), kMaxBatchMembers);
  for (std::size_t k = 0; k < kMaxBatchMembers; ++k) {
    EXPECT_EQ(answers[k]["id"], k);
    EXPECT_EQ(answers[k]["result"]["entry_count"], kMaxBatchMembers + 1) << answers[k];
  }
}

}  // namespace
}  // namespace kelvarn::api
