// The bond and trust ledgers under many clients at once, through the real
// binary and its loops: the first writes race to create the ledger's spine,
// later ones to append to it. Each ledger must end with one spine holding
// every acknowledged write once, at consecutive indexes, each entry built on
// a different predecessor.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json/nlohmann.hpp"
#include "tests/service_fixture.hpp"

namespace kelvarn::e2e {
namespace {

using nlohmann::json;

constexpr int kClients = 32;
constexpr int kWrites = 8;  // per client, sent at once

class LedgerConcurrency : public RunningService {
 protected:
  // Every client sends its requests at once, right after connecting; the
  // answers by client and request number.
  std::vector<std::vector<json>> from_all_clients(
      const std::function<json(int client, int k)>& request) {
    std::vector<std::vector<json>> answers(kClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        LineClient client(socket_);
        if (!client.connected()) return;
        std::string lines;
        for (int k = 0; k < kWrites; ++k) {
          json r = request(c, k);
          r["jsonrpc"] = "2.0";
          r["id"] = k;
          lines += r.dump() + "\n";
        }
        if (!client.send(lines)) return;
        for (int k = 0; k < kWrites; ++k) {
          const std::string line = client.read_line();
          if (line.empty()) return;
          answers[c].push_back(json::parse(line));
        }
      });
    }
    for (auto& t : threads) t.join();
    return answers;
  }

  // The one spine of the service, which must be the ledger's, and its entries.
  json only_spine_entries(LineClient& client, const std::string& owner) {
    const json spines = client.call("spine.list", json::object())["result"];
    EXPECT_EQ(spines["count"], 1) << spines;
    if (spines["count"] != 1) return json::array();
    const std::string id = spines["spine_ids"][0];
    EXPECT_EQ(client.call("spine.get", {{"spine_id", id}})["result"]["spine"]["owner"], owner);
    return client.call("entry.list", {{"spine_id", id}, {"limit", 100000}})["result"]["entries"];
  }

  // Indexes run from 0 on, and no two entries follow the same one.
  static void expect_one_chain(const json& entries) {
    std::set<std::string> predecessors;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i]["index"], i);
      if (i > 0) {
        EXPECT_TRUE(predecessors.insert(entries[i]["previous"].dump()).second)
            << "two entries follow the same one, at " << i;
      }
    }
  }
};

TEST_F(LedgerConcurrency, BondStoresFormOneLedger) {
  const auto answers = from_all_clients([](int c, int k) {
    return json{{"method", "bonding.ledger.store"},
                {"params", {{"bond_id", fmt::format("c{}/b{}", c, k)}, {"data", {c, k}}}}};
  });
  for (int c = 0; c < kClients; ++c) {
    ASSERT_EQ(answers[c].size(), std::size_t{kWrites}) << "client " << c;
    for (const json& a : answers[c]) EXPECT_EQ(a["result"], json({{"status", "stored"}})) << a;
  }

  LineClient reader(socket_);
  ASSERT_TRUE(reader.connected());
  const json entries = only_spine_entries(reader, "did:vantid:kelvarn:bond-ledger");
  ASSERT_EQ(entries.size(), std::size_t{kClients * kWrites + 1});
  expect_one_chain(entries);
  std::map<std::string, json> recorded;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const json& record = entries[i]["entry_type"]["BondLedgerRecord"];
    EXPECT_TRUE(recorded.emplace(record["bond_id"], record["data"]).second) << record;
  }

  const json listed = reader.call("bonding.ledger.list", json::object())["result"]["bonds"];
  EXPECT_EQ(listed.size(), std::size_t{kClients * kWrites});
  for (int c = 0; c < kClients; ++c) {
    for (int k = 0; k < kWrites; ++k) {
      const std::string id = fmt::format("c{}/b{}", c, k);
      EXPECT_EQ(recorded[id], json({c, k})) << id;
      EXPECT_EQ(reader.call("bonding.ledger.retrieve", {{"bond_id", id}})["result"]["data"],
                json({c, k}))
          << id;
    }
  }
}

TEST_F(LedgerConcurrency, TrustAnchorsFormOneLedger) {
  std::vector<int> zeros(32, 0);
  const auto answers = from_all_clients([&](int c, int k) {
    return json{{"method", "trust.anchor"},
                {"params",
                 {{"entry_type",
                   {{"KeyExchange",
                     {{"local_gate", fmt::format("did:gate:c{}", c)},
                      {"remote_gate", fmt::format("did:gate:k{}", k)},
                      {"public_key_hash", zeros},
                      {"direction", "outbound"}}}}}}}};
  });
  std::set<std::uint64_t> indexes;
  for (int c = 0; c < kClients; ++c) {
    ASSERT_EQ(answers[c].size(), std::size_t{kWrites}) << "client " << c;
    for (const json& a : answers[c]) {
      ASSERT_TRUE(a.contains("result")) << a;
      EXPECT_TRUE(indexes.insert(a["result"]["index"].get<std::uint64_t>()).second) << a;
    }
  }
  // Every index from 1 on was given out once.
  ASSERT_EQ(indexes.size(), std::size_t{kClients * kWrites});
  EXPECT_EQ(*indexes.begin(), 1u);
  EXPECT_EQ(*indexes.rbegin(), std::uint64_t{kClients * kWrites});

  LineClient reader(socket_);
  ASSERT_TRUE(reader.connected());
  const json entries = only_spine_entries(reader, "did:vantid:kelvarn:trust-ledger");
  ASSERT_EQ(entries.size(), std::size_t{kClients * kWrites + 1});
  expect_one_chain(entries);
  EXPECT_EQ(reader.call("trust.event_count", json::object())["result"]["count"],
            kClients * kWrites);

  // One client's events, in the order it sent them; one remote gate's, from
  // every client.
  const json mine = reader.call("trust.query", {{"gate_did", "did:gate:c5"}})["result"]["events"];
  ASSERT_EQ(mine.size(), std::size_t{kWrites});
  for (int k = 0; k < kWrites; ++k) {
    EXPECT_EQ(mine[k]["KeyExchange"]["remote_gate"], fmt::format("did:gate:k{}", k));
  }
  const json remote = reader.call("trust.query", {{"gate_did", "did:gate:k3"}})["result"]["events"];
  EXPECT_EQ(remote.size(), std::size_t{kClients});
}

}  // namespace
}  // namespace kelvarn::e2e
