// Gossip from ledger operations served over the JSON-RPC Unix socket: with a
// gossip client attached to the ledger, the stand-in gossip peer receives one
// call per announced fact; without one it receives nothing.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/jsonrpc/uds_server.hpp"
#include "core/gossip/gossip_client.hpp"
#include "core/json/nlohmann.hpp"
#include "core/log_targets.hpp"
#include "testing/peers/gossip_peer.hpp"
#include "testing/support/jsonrpc_server.hpp"

namespace kelvarn::api {
namespace {

using testing::RawClient;
using testing::wait_until;
using namespace std::chrono_literals;
using Level = core::LogLevel;

// Each test serves the JSON-RPC Unix socket through the shared fixture and talks to it over one
// raw client; any gossip publisher is attached to the ledger before start() runs.
class LedgerGossip : public testing::JsonRpcServerTest {
 protected:
  // Debug level on the gossip target lets the first test count its debug lines against the
  // announced facts.
  void SetUp() override { core::set_level_for(core::logs::gossip.name, Level::debug); }

  // ASSERT_NO_FATAL_FAILURE carries a failed start out of this helper, since an ASSERT inside it
  // only returns from the helper.
  void start() {
    ASSERT_NO_FATAL_FAILURE(start_uds());
    client_ = connect();
    ASSERT_TRUE(client_.connected());
  }

  // One call over the socket; its result.
  nlohmann::json call(std::string_view method, nlohmann::json params) {
    // Ids count up from 1 within each test, so every request carries its own id.
    const nlohmann::json request{
        {"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", std::move(params)}};
    EXPECT_TRUE(client_.send(request.dump() + "\n"));
    const std::string line = client_.read_line();
    // Parsed with exceptions off: a reply that is not JSON fails the contains check with the raw
    // line shown, and a null result is returned.
    const auto reply = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(reply.contains("result")) << method << ": " << line;
    return reply.value("result", nlohmann::json());
  }

  // Runs every operation that announces something; the spine's id.
  std::string run_operations() {
    // If the create call failed, its null result has no text "spine_id", and the conversion to a
    // string throws, which ends the test.
    const std::string spine =
        call("spine.create", {{"owner", "did:key:alice"}, {"name", "notes"}})["spine_id"];
    call("entry.append", {{"spine_id", spine},
                          {"entry_type", {{"MetadataUpdate", {{"field", "t"}, {"value", "v"}}}}},
                          {"committer", "did:key:alice"}});
    // Every hash byte is 9, which the expected braid_head summary shows as its subject byte.
    call("braid.commit", {{"spine_id", spine},
                          {"braid_id", "0190a4c5-2222-7abc-8def-0123456789ab"},
                          {"braid_hash", std::vector<int>(32, 9)},
                          {"subjects", nlohmann::json::array()},
                          {"committer", "did:key:alice"}});
    // The chain is expected back lower-cased, as "bitcoin".
    call("anchor.publish", {{"spine_id", spine},
                            {"anchor_target", "Bitcoin"},
                            {"tx_ref", "tx"},
                            {"block_height", 7},
                            {"anchor_timestamp", 1}});
    call("spine.seal", {{"spine_id", spine}, {"sealer", "did:key:alice"}});
    return spine;
  }

  // Replies are read in the order the calls are sent, one line per call, so calls must not
  // overlap.
  RawClient client_;
  int id_ = 0;
};

// "event key [height] [chain] [subject byte]" of one recorded request.
std::string summary(const std::string& line) {
  // Optional fields are appended in a fixed order, so summaries of the same fact compare equal as
  // text.
  const auto request = nlohmann::json::parse(line);
  const auto& params = request["params"];
  const auto& value = params["value"];
  std::string out =
      fmt::format("{} {}", value["event"].get<std::string>(), params["key"].get<std::string>());
  if (value.contains("height")) out += fmt::format(" {}", value["height"].get<int>());
  if (value.contains("chain")) out += " " + value["chain"].get<std::string>();
  if (value.contains("subject_hash"))
    out += fmt::format(" {}", value["subject_hash"][0].get<int>());
  return out;
}

TEST_F(LedgerGossip, EveryAnnouncedFactReachesThePeer) {
  kelvarn::testing::peers::GossipPeer peer(dir_.file("gossip.sock"));
  service_.ledger().set_gossip_publisher(std::make_shared<core::gossip::GossipClient>(
      runtime_.context().get_executor(), peer.socket_path(), "node-w"));
  start();
  const std::string spine = run_operations();

  // A multiset, so the order in which the calls reach the peer does not matter; the numbers are
  // each value's height where it has one.
  const std::multiset<std::string> expected{
      fmt::format("cas_have cas.have:node-w:{} 1", spine),
      fmt::format("cas_have cas.have:node-w:{} 2", spine),
      fmt::format("braid_head braid.head:node-w:{} 9", spine),
      fmt::format("cas_have cas.have:node-w:{} 3", spine),
      fmt::format("anchor_published anchor.published:node-w:{} bitcoin", spine),
      fmt::format("spine_sealed spine.sealed:node-w:{} 5", spine),
  };
  // It waits for at least six lines but compares them all, so any extra call also fails the
  // equality.
  ASSERT_TRUE(wait_until([&] { return peer.lines().size() >= expected.size(); }));
  std::multiset<std::string> got;
  for (const auto& line : peer.lines()) got.insert(summary(line));
  EXPECT_EQ(got, expected);
  // The debug lines may be logged after the peer has received the calls, so this waits as well; it
  // passes only at exactly one line per fact.
  EXPECT_TRUE(wait_until([&] {
    std::size_t injected = 0;
    for (const auto& l : logs_.lines()) {
      injected += l.target == core::logs::gossip.name && l.level == Level::debug;
    }
    return injected == expected.size();
  }));
}

TEST_F(LedgerGossip, WithoutAClientNothingIsSent) {
  kelvarn::testing::peers::GossipPeer peer(dir_.file("gossip.sock"));
  start();
  run_operations();
  // Publishing starts no call at all without a client, so nothing can
  // arrive later.
  EXPECT_EQ(peer.connections(), 0u);
  // A log line of any level on the gossip target fails the test and prints its message.
  for (const auto& l : logs_.lines()) EXPECT_NE(l.target, core::logs::gossip.name) << l.message;
}

}  // namespace
}  // namespace kelvarn::api
