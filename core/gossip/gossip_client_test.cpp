// The gossip client: the key and value of each event kind, the request lines
// a stand-in peer receives, and the one warning each kind of failed call
// leaves behind.

#include "core/gossip/gossip_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/io_context.hpp>

#include "core/json/writer.hpp"
#include "core/log_targets.hpp"
#include "testing/peers/gossip_peer.hpp"
#include "testing/peers/peer_testing.hpp"
#include "testing/support/loop.hpp"

namespace kelvarn::core::gossip {
namespace {

using namespace std::chrono_literals;
using kelvarn::testing::peers::GossipPeer;
using kelvarn::testing::peers::GossipPeerMode;
using kelvarn::testing::peers::TempDir;

// `event()` dereferences `Uuid::parse` of this text, so the text must parse.
constexpr std::string_view kSpine = "0190a4c5-1111-7abc-8def-0123456789ab";

Hash32 filled(std::uint8_t byte) {
  Hash32 h{};
  h.fill(byte);
  return h;
}

// `text` with $U as the spine id, $H as the entry hash (32 times 7) and $S as
// the subject hash (32 times 255).
std::string expand(std::string_view text) {
  // The JSON arrays `event_value` writes for the two hashes, for example "[7,7,…]" with 32
  // entries.
  const std::string hash = fmt::format("[{}]", fmt::join(std::vector<int>(32, 7), ","));
  const std::string subject = fmt::format("[{}]", fmt::join(std::vector<int>(32, 255), ","));
  std::string out(text);
  for (const auto& [token, with] : {std::pair<std::string_view, std::string_view>{"$U", kSpine},
                                    {"$H", hash},
                                    {"$S", subject}}) {
    // The search resumes after the inserted text, so the replacement itself is never scanned again
    // for the token.
    for (auto at = out.find(token); at != std::string::npos; at = out.find(token, at)) {
      out.replace(at, token.size(), with);
      at += with.size();
    }
  }
  return out;
}

// Every field any kind might read is set, so the cases differ only in kind, height, chain and
// subject; entry_hash is always 32 bytes of 7.
GossipEvent event(GossipEventKind kind, std::uint64_t height = 0,
                  std::optional<std::string> chain = std::nullopt,
                  std::optional<Hash32> subject = std::nullopt) {
  GossipEvent e;
  e.kind = kind;
  e.spine_id = *Uuid::parse(kSpine);
  e.entry_hash = filled(7);
  e.height = height;
  e.chain = std::move(chain);
  e.subject_hash = subject;
  return e;
}

// Polls every 5 ms and returns false once `limit` passes, so an ASSERT_TRUE fails instead of
// hanging. The calls run on the loop thread, so the test thread can observe them only through the
// logs or the peer.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Keeps only lines of the gossip target at exactly `level`; lines captured from other targets are
// ignored.
std::vector<std::string> messages(const LogCapture& logs, LogLevel level) {
  std::vector<std::string> out;
  for (const auto& line : logs.lines()) {
    if (line.level == level && line.target == logs::gossip.name) out.push_back(line.message);
  }
  return out;
}

// Expected values list their keys in sorted order, the order in which `json::dump` writes an
// object.
TEST(GossipEvents, KeyAndValuePerKind) {
  using K = GossipEventKind;
  const struct {
    std::string_view name;
    GossipEvent event;
    std::string_view key;
    std::string_view value;
  } cases[] = {
      {"entry stored", event(K::CasHave, 5), "cas.have:node-a:$U",
       R"({"entry_hash":$H,"event":"cas_have","height":5,"spine_id":"$U"})"},
      {"braid with subject", event(K::BraidHead, 0, std::nullopt, filled(255)),
       "braid.head:node-a:$U",
       R"({"entry_hash":$H,"event":"braid_head","spine_id":"$U","subject_hash":$S})"},
      {"braid without subject", event(K::BraidHead), "braid.head:node-a:$U",
       R"({"entry_hash":$H,"event":"braid_head","spine_id":"$U"})"},
      {"spine sealed", event(K::SpineSealed, 4), "spine.sealed:node-a:$U",
       R"({"event":"spine_sealed","height":4,"spine_id":"$U"})"},
      {"anchor with chain", event(K::AnchorPublished, 0, "ethereum"), "anchor.published:node-a:$U",
       R"({"chain":"ethereum","entry_hash":$H,"event":"anchor_published","spine_id":"$U"})"},
      {"anchor without chain", event(K::AnchorPublished), "anchor.published:node-a:$U",
       R"({"entry_hash":$H,"event":"anchor_published","spine_id":"$U"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(event_key("node-a", c.event), expand(c.key));
    EXPECT_EQ(json::dump(event_value(c.event)), expand(c.value));
  }
}

class GossipClientTest : public ::testing::Test {
 protected:
  // Debug is enabled because a successful call shows only as a debug line, and the tests wait on
  // those lines.
  void SetUp() override { set_level_for(std::string(logs::gossip.name), LogLevel::debug); }
  void TearDown() override { reset_log_levels(); }

  // The string path converts to std::filesystem::path for the constructor.
  GossipClient client(const std::string& path, std::chrono::milliseconds limit = kInjectTimeout) {
    return GossipClient(loop_.ctx().get_executor(), path, "node-a", limit);
  }

  TempDir dir_;
  std::string path_ = dir_.file("gossip.sock");
  LogCapture logs_;
  testing::LoopThread loop_;  // last: its tasks end before the rest goes
};

TEST_F(GossipClientTest, EachEventIsOneSortedRequestLineWithTheNextId) {
  GossipPeer peer(path_);
  auto gossip = client(path_);
  gossip.publish(event(GossipEventKind::CasHave, 5));
  gossip.publish(event(GossipEventKind::SpineSealed, 6));

  // Two debug lines mean both calls have finished successfully, so the peer holds both request
  // lines before they are read.
  ASSERT_TRUE(wait_for([&] { return messages(logs_, LogLevel::debug).size() == 2; }));
  // Each call has its own connection, so the peer may see them in either order.
  const std::vector<std::string> got = peer.lines();
  const std::set<std::string> lines(got.begin(), got.end());
  const std::set<std::string> expected{
      expand(R"({"id":1,"jsonrpc":"2.0","method":"gossip.inject","params":{)"
             R"("key":"cas.have:node-a:$U","topic":"data","ttl":10,)"
             R"("value":{"entry_hash":$H,"event":"cas_have","height":5,"spine_id":"$U"}}})"),
      expand(R"({"id":2,"jsonrpc":"2.0","method":"gossip.inject","params":{)"
             R"("key":"spine.sealed:node-a:$U","topic":"data","ttl":10,)"
             R"("value":{"event":"spine_sealed","height":6,"spine_id":"$U"}}})"),
  };
  // The size is checked apart from the set because a duplicated line would collapse inside the
  // set.
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(lines, expected);
  // Each call opens its own connection: two events give two connections.
  EXPECT_EQ(peer.connections(), 2u);
  const auto injected = messages(logs_, LogLevel::debug);
  EXPECT_EQ(std::set<std::string>(injected.begin(), injected.end()),
            (std::set<std::string>{expand("gossip event injected key=cas.have:node-a:$U"),
                                   expand("gossip event injected key=spine.sealed:node-a:$U")}));
  EXPECT_TRUE(messages(logs_, LogLevel::warn).empty());
}

TEST_F(GossipClientTest, EventsPastTheCallsInFlightAreDropped) {
  GossipPeer peer(path_, GossipPeerMode::hang);
  // Limit 300 ms, first id 1, at most 2 calls in flight.
  GossipClient gossip(loop_.ctx().get_executor(), path_, "node-a", 300ms, 1, 2);
  // The hanging peer never replies, so the first two calls keep both slots, and the third publish
  // finds the counter already at 2.
  for (int i = 0; i < 3; ++i) gossip.publish(event(GossipEventKind::CasHave, i));
  // The third is dropped at once; the two calls then time out.
  ASSERT_TRUE(wait_for([&] { return messages(logs_, LogLevel::warn).size() == 3; }));
  const auto warnings = messages(logs_, LogLevel::warn);
  // The drop warning comes first because `publish` logs it at once, well before either call
  // reaches its 300 ms limit.
  EXPECT_EQ(warnings[0],
            "gossip.inject failed (non-fatal) error=hollowFen gossip gossip.inject: 2 calls in "
            "flight already");
  // Once they have ended (their completions ran on the loop), a new event
  // is sent again.
  loop_.sync();
  loop_.sync();
  // Three lines at the peer mean this event was sent, which requires the slots of the two
  // timed-out calls to have been released.
  gossip.publish(event(GossipEventKind::CasHave, 4));
  ASSERT_TRUE(wait_for([&] { return peer.lines().size() == 3; }));
}

// Each case has its own capture and client, so the single warning is counted per case.
TEST_F(GossipClientTest, AFailedCallCostsOneWarning) {
  const std::string failed = "gossip.inject failed (non-fatal) error=";
  const struct {
    std::string_view name;
    std::optional<GossipPeerMode> mode;  // none: no peer listens
    std::string warning;                 // the whole text, or its start when it ends in "…"
  } cases[] = {
      {"no answer in time", GossipPeerMode::hang,
       failed + "ipc error (read): hollowFen gossip gossip.inject: read timeout (300ms)"},
      {"closed without answer", GossipPeerMode::close,
       failed + "ipc error (invalid_json): hollowFen gossip gossip.inject response parse: …"},
      {"not JSON", GossipPeerMode::garbage,
       failed + "ipc error (invalid_json): hollowFen gossip gossip.inject response parse: …"},
      {"error as a bare string", GossipPeerMode::error_string,
       failed + "ipc error (jsonrpc_-1): hollowFen gossip gossip.inject: unknown error"},
      {"error object", GossipPeerMode::error_object,
       failed + "ipc error (jsonrpc_-32000): hollowFen gossip gossip.inject: gossip refused"},
      {"reply line over 1 MiB", GossipPeerMode::oversize,
       failed + "ipc error (read): hollowFen gossip read: reply line exceeds the limit of " +
           "1048576 bytes"},
      // A path that is not UTF-8 is connected as text, U+FFFD in its place.
      {"no peer", std::nullopt,
       failed + "ipc error (connect): UDS connection to " + dir_.file("\xEF\xBF\xBDgone") +
           " failed: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    std::optional<GossipPeer> peer;
    // The default is a path no peer listens on; a case with a mode replaces it.
    std::string path = dir_.file("\xFFgone");
    if (c.mode) {
      // Sockets are named by the mode's integer value, so peers of successive cases never share a
      // path.
      path = dir_.file(fmt::format("peer-{}.sock", static_cast<int>(*c.mode)));
      peer.emplace(path, *c.mode);
    }
    auto gossip = client(path, 300ms);
    gossip.publish(event(GossipEventKind::CasHave, 1));

    // After the first warning, a loop sync lets anything else the call might log reach the capture
    // before the warnings are counted.
    ASSERT_TRUE(wait_for([&] { return !messages(logs, LogLevel::warn).empty(); }));
    loop_.sync();
    const auto warnings = messages(logs, LogLevel::warn);
    ASSERT_EQ(warnings.size(), 1u);
    const std::string_view expected = c.warning;
    // A trailing "…" marks a prefix match; it takes three bytes in UTF-8, so size() - 3 cuts it
    // off.
    if (expected.ends_with("…")) {
      EXPECT_TRUE(warnings[0].starts_with(expected.substr(0, expected.size() - 3))) << warnings[0];
    } else {
      EXPECT_EQ(warnings[0], expected);
    }
    // A failed call never also logs success.
    EXPECT_TRUE(messages(logs, LogLevel::debug).empty());
    if (peer) {
      // Each failing peer still received exactly one request line, so the failure comes from the
      // reply side.
      EXPECT_EQ(peer->lines().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace kelvarn::core::gossip
