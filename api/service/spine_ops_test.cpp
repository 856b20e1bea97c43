// The spine operations on a real ledger service.

#include "api/service/spine_ops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "api/service/entry_ops.hpp"
#include "api/service/ledger_ops.hpp"
#include "core/json/writer.hpp"
#include "testing/support/recording_publisher.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::api {
namespace {

using kelvarn::testing::run_sync;

using kelvarn::testing::RecordingPublisher;

// Dumps the JSON-RPC form of a result, whose keys come out sorted, so whole strings can be
// compared.
template <class T>
std::string json_of(const T& result) {
  return core::json::dump(core::json::write_json_value(result));
}

// Hashes are compared in their own JSON encoding, so the expected strings do not depend on how a
// Hash32 is written.
std::string hash_json(const core::Hash32& h) {
  return core::json::dump(core::json::write_json_value(h));
}

class SpineOps : public ::testing::Test {
 protected:
  CreateSpineResult create(const char* owner, const char* name = "spine") {
    auto r = spine_create(svc, CreateSpineRequest{name, owner, std::nullopt});
    EXPECT_TRUE(r) << r.error().to_string();
    return *r;
  }
  core::Spine stored(core::Uuid id) { return *svc.ledger().store().get_spine(id); }
  // Answers "ok" on success, so a single string comparison covers both outcomes.
  std::string seal_error(core::Uuid id, const char* sealer) {
    auto r = spine_seal(svc, SealSpineRequest{id, sealer, std::nullopt});
    return r ? "ok" : r.error().to_string();
  }

  KelvarnApiService svc;
};

TEST_F(SpineOps, CreateIsOncePerOwnerAndIgnoresConfig) {
  const auto first = create("did:alice", "first");
  // A second create for the same owner with another name returns the first spine's id and genesis,
  // and the stored name stays the first one.
  const auto again = create("did:alice", "second");
  EXPECT_EQ(again.spine_id, first.spine_id);
  EXPECT_EQ(again.genesis_hash, first.genesis_hash);
  EXPECT_EQ(stored(first.spine_id).name, "first");
  // genesis_hash comes before spine_id because the keys are sorted, not written in declaration
  // order.
  EXPECT_EQ(json_of(first), "{\"genesis_hash\":" + hash_json(first.genesis_hash) +
                                ",\"spine_id\":\"" + first.spine_id.to_string() + "\"}");

  core::SpineConfig config;
  config.spine_type.value = core::SpineType::Public{};
  config.replication_enabled = true;
  // The request's config, with another spine type and replication on, is ignored; the stored
  // config equals the default.
  auto with_config = spine_create(svc, CreateSpineRequest{"b", "did:bob", config});
  ASSERT_TRUE(with_config);
  EXPECT_EQ(stored(with_config->spine_id).config, core::default_spine_config());

  auto listed = spine_list(svc, ListSpinesRequest{});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->count, 2u);
  EXPECT_THAT(listed->spine_ids,
              ::testing::UnorderedElementsAre(first.spine_id, with_config->spine_id));
}

TEST_F(SpineOps, ListAndGetOnAnEmptyStore) {
  // An empty store lists nothing with count 0. A get on an unknown id answers found false with a
  // null spine, while status on the same id fails.
  EXPECT_EQ(json_of(*spine_list(svc, ListSpinesRequest{})), R"({"count":0,"spine_ids":[]})");
  const auto unknown = core::Uuid::new_v7();
  EXPECT_EQ(json_of(*spine_get(svc, GetSpineRequest{unknown})), R"({"found":false,"spine":null})");
  auto status = spine_status(svc, SpineStatusRequest{unknown});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "spine not found: " + unknown.to_string());
}

TEST_F(SpineOps, GetAnswersTheWholeSpine) {
  const auto created = create("did:alice");
  auto got = spine_get(svc, GetSpineRequest{created.spine_id});
  ASSERT_TRUE(got && got->found);
  const auto value = core::json::write_json_value(*got);
  EXPECT_EQ(value["spine"]["id"], created.spine_id.to_string());
  // A new spine's entries hold only its genesis.
  EXPECT_EQ(value["spine"]["entries"].size(), 1u);
}

TEST_F(SpineOps, StatusListsSessionCommitsNewestFirst) {
  const auto created = create("did:alice", "journal");
  auto fresh = spine_status(svc, SpineStatusRequest{created.spine_id});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->entry_count, 1u);
  EXPECT_EQ(fresh->tip_hash, created.genesis_hash);
  EXPECT_EQ(fresh->session_count, 0u);
  const auto keys = core::json::write_json_value(*fresh);
  std::vector<std::string> names;
  for (const auto& [k, v] : keys.items()) names.push_back(k);
  // The keys come out alphabetically, not in the record's declaration order.
  EXPECT_EQ(names, (std::vector<std::string>{"created_at", "entry_count", "genesis_hash", "name",
                                             "owner", "session_count", "sessions", "spine_id",
                                             "state", "tip_hash", "updated_at"}));
  EXPECT_EQ(keys["sessions"], nlohmann::json::array());
  EXPECT_EQ(keys["state"], "Active");
  EXPECT_EQ(keys["name"], "journal");

  // Session commits at indexes 1 and 3, another entry between them.
  std::vector<core::Uuid> sessions;
  // k = 0 and k = 2 append session commits at indexes 1 and 3, with values 10 and 12; k = 1
  // appends metadata at index 2.
  for (int k = 0; k < 3; ++k) {
    core::EntryType type;
    if (k == 1) {
      type = core::EntryType::MetadataUpdate{"k", "v"};
    } else {
      sessions.push_back(core::Uuid::new_v7());
      type = core::EntryType::SessionCommit{sessions.back(), core::Hash32{7}, 10u + k, "did:bob"};
    }
    auto appended = run_sync(entry_append(svc, AppendEntryRequest{created.spine_id, type, {}, {}}));
    ASSERT_TRUE(appended);
  }
  auto status = spine_status(svc, SpineStatusRequest{created.spine_id});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->entry_count, 4u);
  ASSERT_EQ(status->session_count, 2u);
  const auto spine = stored(created.spine_id);
  // Newest first: the commit at index 3 with value 12 comes first, carrying that entry's
  // timestamp.
  EXPECT_EQ(status->sessions[0],
            (core::SessionCommitInfo{sessions[1], core::Hash32{7}, 12, "did:bob",
                                     spine.entries[3]->timestamp, 3}));
  EXPECT_EQ(status->sessions[1].session_id, sessions[0]);
  EXPECT_EQ(status->sessions[1].entry_index, 1u);
  EXPECT_EQ(status->tip_hash, spine.tip);
}

TEST_F(SpineOps, SealAppendsOneEntryAndClosesTheSpine) {
  auto publisher = std::make_shared<RecordingPublisher>();
  svc.ledger().set_gossip_publisher(publisher);
  const auto created = create("did:alice");
  // Sealing appends one entry at index 1, right after the genesis.
  auto sealed = spine_seal(svc, SealSpineRequest{created.spine_id, "did:alice", "done"});
  ASSERT_TRUE(sealed) << sealed.error().to_string();
  EXPECT_EQ(json_of(*sealed),
            "{\"seal_hash\":" + hash_json(sealed->seal_hash) + ",\"success\":true}");

  auto entry = get_entry_by_hash(svc, sealed->seal_hash);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->index, 1u);
  EXPECT_EQ(entry->entry_type, core::EntryType(core::EntryType::SpineSealed{"done"}));
  const auto spine = stored(created.spine_id);
  ASSERT_TRUE(spine.state.is_sealed());
  EXPECT_EQ(std::get<core::SpineState::Sealed>(spine.state.value).final_entry, sealed->seal_hash);
  ASSERT_EQ(publisher->events.size(), 1u);
  EXPECT_EQ(publisher->events[0].kind, core::GossipEventKind::SpineSealed);
  EXPECT_EQ(publisher->events[0].spine_id, created.spine_id);
  // The gossip event reports height 2, the spine's height after the seal entry.
  EXPECT_EQ(publisher->events[0].height, 2u);

  const std::string is_sealed = "spine is sealed: " + created.spine_id.to_string();
  // A second seal by the owner and any append both fail with the sealed error, and the height
  // stays at 2.
  EXPECT_EQ(seal_error(created.spine_id, "did:alice"), is_sealed);
  auto append = run_sync(entry_append(
      svc, AppendEntryRequest{created.spine_id, core::EntryType::MetadataUpdate{}, {}, {}}));
  ASSERT_FALSE(append);
  EXPECT_EQ(append.error().to_string(), is_sealed);
  EXPECT_EQ(stored(created.spine_id).height, 2u);
}

TEST_F(SpineOps, RefusedSealsChangeNothing) {
  const auto mine = create("did:alice");
  // The bond ledger's spine, owned by one of the service's own identities,
  // cannot be sealed even by naming that identity.
  ASSERT_TRUE(run_sync(bond_ledger_store(svc, BondLedgerStoreRequest{"b", 1})));
  // Storing a bond creates the bond ledger's system spine, holding its genesis and the bond entry.
  const auto system_spine = svc.ledger().ledger_spine(core::SystemLedger::Bond);
  ASSERT_TRUE(system_spine);
  const CreateSpineResult system{*system_spine, {}};
  const auto unknown = core::Uuid::new_v7();
  const std::string mine_id = mine.spine_id.to_string();
  EXPECT_EQ(seal_error(unknown, "did:alice"), "spine not found: " + unknown.to_string());
  EXPECT_EQ(seal_error(mine.spine_id, "did:mallory"),
            "permission denied: sealer did:mallory is not the owner of spine " + mine_id);
  // The owner comparison is exact: the same id with one capital letter is refused as a non-owner.
  EXPECT_EQ(seal_error(mine.spine_id, "did:Alice"),
            "permission denied: sealer did:Alice is not the owner of spine " + mine_id);
  // A reserved sealer gets the reserved message even on a spine it does not own, not the ownership
  // one.
  EXPECT_EQ(seal_error(mine.spine_id, "did:vantid:kelvarn:x"),
            "permission denied: sealer did:vantid:kelvarn:x is reserved for the service");
  EXPECT_EQ(seal_error(system.spine_id, "did:vantid:kelvarn:bond-ledger"),
            "permission denied: sealer did:vantid:kelvarn:bond-ledger is reserved for the service");
  EXPECT_EQ(stored(mine.spine_id).height, 1u);
  EXPECT_EQ(stored(system.spine_id).height, 2u);  // its genesis and the bond
  for (const auto& id : {mine.spine_id, system.spine_id}) {
    EXPECT_TRUE(stored(id).state.is_active());
  }
  // Three entries across the store: one genesis on the owner's spine and two entries on the system
  // spine. No refused seal added any.
  EXPECT_EQ(svc.ledger().entry_count(), 3u);
}

}  // namespace
}  // namespace kelvarn::api
