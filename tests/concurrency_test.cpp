// Many connections writing at once, through the real binary and its real
// loops: every acknowledged append is stored once, in a chain whose indexes
// run on and whose links hold; each connection's answers come in request
// order; a write that fails among others fails alone; and writes left behind
// by a client that vanished are each stored whole or not at all. And the
// status of a spine lists its committed sessions, newest first, as a scan of
// its entries finds them, while it grows and after it is sealed.

#include <atomic>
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

json append_request(const std::string& spine_id, int id, const std::string& note) {
  return {{"jsonrpc", "2.0"},
          {"method", "entry.append"},
          {"params",
           {{"spine_id", spine_id},
            {"entry_type", {{"MetadataUpdate", {{"field", "note"}, {"value", note}}}}},
            {"committer", "did:key:writer"}}},
          {"id", id}};
}

class ConcurrentWrites : public RunningService {
 protected:
  std::string create_spine(LineClient& client, const std::string& owner) {
    const json reply = client.call("spine.create", {{"owner", owner}, {"name", "load"}});
    return reply["result"]["spine_id"].get<std::string>();
  }

  // Every entry of the spine, in order.
  json list_all(LineClient& client, const std::string& spine_id) {
    return client.call("entry.list", {{"spine_id", spine_id}, {"limit", 1000000}})["result"];
  }
};

TEST_F(ConcurrentWrites, AppendsFromManyConnectionsFormOneChainEach) {
  constexpr int kWriters = 12;
  constexpr int kRequests = 120;  // per writer, half to the shared spine
  constexpr int kFailing = 37;    // this request of each writer names no spine
  constexpr int kVanishing = 40;  // appends sent by a client that leaves at once
  LineClient setup(socket_);
  ASSERT_TRUE(setup.connected());
  const std::string shared = create_spine(setup, "did:key:shared");
  std::vector<std::string> own(kWriters);
  for (int w = 0; w < kWriters; ++w) own[w] = create_spine(setup, fmt::format("did:key:w{}", w));

  // What each writer was told, by request number.
  std::vector<std::vector<json>> answers(kWriters);
  std::atomic<bool> writing{true};
  std::atomic<int> reader_errors{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      LineClient client(socket_);
      if (!client.connected()) return;
      // All requests at once: the server answers them one after another.
      std::string batch;
      for (int k = 0; k < kRequests; ++k) {
        const std::string target = k == kFailing ? "00000000-0000-7000-8000-000000000000"
                                   : k % 2 == 0  ? shared
                                                 : own[w];
        batch += append_request(target, k, fmt::format("{}/{}", w, k)).dump() + "\n";
      }
      if (!client.send(batch)) return;
      for (int k = 0; k < kRequests; ++k) {
        const std::string line = client.read_line();
        if (line.empty()) return;
        answers[w].push_back(json::parse(line));
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      LineClient client(socket_);
      std::uint64_t last_height = 0;
      while (writing) {
        const json tip = client.call("entry.get_tip", {{"spine_id", shared}});
        const json status = client.call("spine.status", {{"spine_id", shared}});
        if (!tip.contains("result") || !status.contains("result")) {
          ++reader_errors;
          return;
        }
        const std::uint64_t height = status["result"]["entry_count"];
        if (height < last_height) ++reader_errors;
        last_height = height;
      }
    });
  }
  std::thread vanisher([&] {
    LineClient client(socket_);
    std::string batch;
    for (int k = 0; k < kVanishing; ++k) {
      batch += append_request(shared, k, fmt::format("gone/{}", k)).dump() + "\n";
    }
    client.send(batch);
    client.close();  // without reading a single answer
  });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  vanisher.join();
  writing = false;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(reader_errors.load(), 0);

  // Each writer's answers: in request order, the failing one failed alone.
  std::map<std::uint64_t, json> shared_hashes;  // acknowledged, by index
  for (int w = 0; w < kWriters; ++w) {
    ASSERT_EQ(answers[w].size(), std::size_t{kRequests}) << "writer " << w;
    std::vector<json> own_hashes;
    for (int k = 0; k < kRequests; ++k) {
      const json& a = answers[w][k];
      ASSERT_EQ(a["id"], k);
      if (k == kFailing) {
        EXPECT_EQ(a["error"]["code"], -32000) << a;
        continue;
      }
      ASSERT_TRUE(a.contains("result")) << a;
      const std::uint64_t index = a["result"]["index"];
      if (k % 2 == 0) {
        EXPECT_TRUE(shared_hashes.emplace(index, a["result"]["entry_hash"]).second)
            << "index " << index << " acknowledged twice";
      } else {
        EXPECT_EQ(index, own_hashes.size() + 1);
        own_hashes.push_back(a["result"]["entry_hash"]);
      }
    }
    // A writer's own spine holds exactly what it was told, linked in order.
    const json list = list_all(setup, own[w]);
    ASSERT_EQ(list["count"], own_hashes.size() + 1);
    for (std::size_t k = 1; k < own_hashes.size(); ++k) {
      EXPECT_EQ(list["entries"][k + 1]["previous"], own_hashes[k - 1]);
    }
  }

  // The shared spine: one chain holding every acknowledged append at its
  // index, plus whichever of the vanished client's appends ran, each whole.
  const json list = list_all(setup, shared);
  const std::size_t count = list["count"];
  const std::size_t acknowledged = shared_hashes.size();
  EXPECT_GE(count, acknowledged + 1);
  EXPECT_LE(count, acknowledged + 1 + kVanishing);
  for (std::size_t i = 0; i < count; ++i) {
    const json& entry = list["entries"][i];
    ASSERT_EQ(entry["index"], i);
    ASSERT_EQ(entry["spine_id"], shared);
    if (auto it = shared_hashes.find(i); it != shared_hashes.end() && i + 1 < count) {
      EXPECT_EQ(list["entries"][i + 1]["previous"], it->second);
    }
  }
  for (const auto& [index, hash] : shared_hashes) {
    ASSERT_LT(index, count);
    const json got =
        setup.call("entry.get", {{"spine_id", shared}, {"entry_hash", hash}})["result"];
    EXPECT_EQ(got["found"], true);
    EXPECT_EQ(got["entry"]["index"], index);
  }
  const json status = setup.call("spine.status", {{"spine_id", shared}})["result"];
  EXPECT_EQ(status["entry_count"], count);
}

// The sessions that "spine.status" must list for these entries (in index
// order, as "entry.list" gives them): every SessionCommit, newest first.
json scanned_sessions(const json& entries) {
  json sessions = json::array();
  for (const json& e : entries) {
    if (!e["entry_type"].contains("SessionCommit")) continue;
    const json& c = e["entry_type"]["SessionCommit"];
    sessions.insert(sessions.begin(), json{{"session_id", c["session_id"]},
                                           {"merkle_root", c["merkle_root"]},
                                           {"vertex_count", c["vertex_count"]},
                                           {"committer", c["committer"]},
                                           {"committed_at", e["timestamp"]},
                                           {"entry_index", e["index"]}});
  }
  return sessions;
}

TEST_F(ConcurrentWrites, StatusListsTheSessionsAScanFinds) {
  constexpr int kAppends = 90;
  LineClient setup(socket_);
  ASSERT_TRUE(setup.connected());
  const std::string spine = create_spine(setup, "did:key:sessions");

  // One connection appends: a session commit every third entry, the others
  // metadata updates; another takes the status meanwhile.
  std::thread writer([&] {
    LineClient client(socket_);
    std::string batch;
    for (int k = 0; k < kAppends; ++k) {
      json request = append_request(spine, k, fmt::format("{}", k));
      if (k % 3 == 1) {
        request["params"]["entry_type"] = {
            {"SessionCommit",
             {{"session_id", fmt::format("0190a5b2-0000-7000-8000-{:012}", k)},
              {"merkle_root", std::string(64, "0123456789abcdef"[k % 16])},
              {"vertex_count", k},
              {"committer", fmt::format("did:key:c{}", k % 4)}}}};
      }
      batch += request.dump() + "\n";
    }
    client.send(batch);
    for (int k = 0; k < kAppends; ++k) client.read_line();
  });
  std::atomic<bool> writing{true};
  std::vector<json> seen;
  std::thread reader([&] {
    LineClient client(socket_);
    while (writing) seen.push_back(client.call("spine.status", {{"spine_id", spine}}));
  });
  writer.join();
  writing = false;
  reader.join();

  const json before_seal = setup.call("spine.status", {{"spine_id", spine}})["result"];
  const json sealed =
      setup.call("spine.seal", {{"spine_id", spine}, {"sealer", "did:key:sessions"}});
  ASSERT_EQ(sealed["result"]["success"], true) << sealed;
  const json after_seal = setup.call("spine.status", {{"spine_id", spine}})["result"];
  const json entries = list_all(setup, spine)["entries"];
  ASSERT_EQ(entries.size(), kAppends + 2u);
  const json expected = scanned_sessions(entries);
  ASSERT_EQ(expected.size(), kAppends / 3u);

  for (const json& status : {before_seal, after_seal}) {
    EXPECT_EQ(status["sessions"], expected);
    EXPECT_EQ(status["session_count"], expected.size());
  }
  EXPECT_EQ(before_seal["state"], "Active");
  EXPECT_TRUE(after_seal["state"].contains("Sealed")) << after_seal["state"];
  EXPECT_EQ(after_seal["entry_count"], kAppends + 2);

  // Each status taken while the spine grew lists exactly the sessions of the
  // entries it counts.
  for (const json& reply : seen) {
    ASSERT_TRUE(reply.contains("result")) << reply;
    const json& status = reply["result"];
    const std::uint64_t count = status["entry_count"];
    json prefix = json::array();
    for (const json& s : expected) {
      if (s["entry_index"].get<std::uint64_t>() < count) prefix.push_back(s);
    }
    EXPECT_EQ(status["sessions"], prefix) << "at height " << count;
    EXPECT_EQ(status["session_count"], prefix.size());
  }
}

}  // namespace
}  // namespace kelvarn::e2e
