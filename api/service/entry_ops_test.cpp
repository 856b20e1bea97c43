// The entry operations on a real ledger service, and the service lock that
// every spine and entry operation takes.

#include "api/service/entry_ops.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "api/service/operation.hpp"
#include "api/service/spine_ops.hpp"
#include "core/canonical/canonical.hpp"
#include "core/json/writer.hpp"
#include "testing/support/operations.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::api {
namespace {

using core::EntryType;
using kelvarn::testing::run_sync;
using testing::StubSigner;

// Dumps a result as JSON text; the expected strings in these tests list keys in sorted order.
template <class T>
std::string json_of(const T& result) {
  return core::json::dump(core::json::write_json_value(result));
}

// A MetadataUpdate of field "k" to the given value, which the tests use as a distinct entry type
// per value.
EntryType update(std::string value) {
  return EntryType::MetadataUpdate{"k", std::move(value)};
}

// Each test gets a fresh service, so spines and entries never carry over between tests.
class EntryOps : public ::testing::Test {
 protected:
  core::Uuid create(const char* owner) {
    return spine_create(svc, CreateSpineRequest{"s", owner, std::nullopt})->spine_id;
  }
  // Runs the append coroutine to completion on the calling thread through run_sync.
  ApiResult<AppendEntryResult> append(core::Uuid id, EntryType type,
                                      std::optional<core::Did> committer = std::nullopt,
                                      std::optional<core::json::SharedBytes> payload = {}) {
    return run_sync(entry_append(svc, AppendEntryRequest{id, std::move(type), committer, payload}));
  }
  ApiResult<AppendEntryBatchResult> batch(core::Uuid id, std::vector<EntryType> types) {
    return entry_append_batch(svc, AppendEntryBatchRequest{id, std::move(types)});
  }
  // Returns a copy of the stored spine and dereferences the lookup unchecked, so it is only called
  // with a spine that exists.
  core::Spine stored(core::Uuid id) { return *svc.ledger().store().get_spine(id); }
  // Index 0 is the spine's genesis entry; appended entries start at 1.
  core::EntryPtr entry_at(core::Uuid id, std::size_t index) { return stored(id).entries[index]; }

  KelvarnApiService svc;
};

TEST_F(EntryOps, AppendCommitsAsTheOwnerWithoutPayload) {
  const auto id = create("did:alice");
  core::json::SharedBytes payload(core::json::Bytes{1, 2, 3});
  // The request names did:mallory as committer and carries a payload; neither should reach the
  // stored entry.
  auto r = append(id, update("v"), core::Did("did:mallory"), payload);
  ASSERT_TRUE(r) << r.error().to_string();
  // The first append follows the genesis entry, so it gets index 1.
  EXPECT_EQ(r->index, 1u);
  const auto entry = entry_at(id, 1);
  EXPECT_EQ(*entry->hash_cache, r->entry_hash);
  EXPECT_EQ(entry->committer, "did:alice");
  EXPECT_FALSE(entry->payload);
  EXPECT_TRUE(entry->metadata.empty());
  // No signer is set, so nothing is added to metadata and the signature field stays empty.
  EXPECT_TRUE(entry->signature.empty());
  EXPECT_EQ(json_of(*r),
            "{\"entry_hash\":" + core::json::dump(core::json::write_json_value(r->entry_hash)) +
                ",\"index\":1}");
  EXPECT_EQ(append(id, update("w"))->index, 2u);
}

TEST_F(EntryOps, AppendsToUnknownOrSealedSpinesAreRefused) {
  const auto unknown = core::Uuid::new_v7();
  const auto id = create("did:alice");
  ASSERT_TRUE(spine_seal(svc, SealSpineRequest{id, "did:alice", std::nullopt}));
  const std::string not_found = "spine not found: " + unknown.to_string();
  const std::string is_sealed = "spine is sealed: " + id.to_string();
  EXPECT_EQ(append(unknown, update("v")).error().to_string(), not_found);
  // The seal succeeded above, so this spine exists but refuses appends.
  EXPECT_EQ(append(id, update("v")).error().to_string(), is_sealed);
  EXPECT_EQ(batch(unknown, {update("v")}).error().to_string(), not_found);
  EXPECT_EQ(batch(id, {update("v")}).error().to_string(), is_sealed);
  // An empty batch still needs the spine to exist.
  EXPECT_EQ(batch(unknown, {}).error().to_string(), not_found);
  // Height 2 is the genesis plus the seal's entry; none of the refused appends added one.
  EXPECT_EQ(stored(id).height, 2u);
}

TEST_F(EntryOps, BatchAppendsInRequestOrder) {
  const auto id = create("did:alice");
  // Four appends after the genesis bring the height to 5, so the batch below starts at index 5.
  for (int k = 0; k < 4; ++k) ASSERT_TRUE(append(id, update("pre")));
  // An empty batch on an existing spine succeeds with no results.
  EXPECT_EQ(json_of(*batch(id, {})), R"({"count":0,"results":[]})");
  auto r = batch(id, {update("a"), update("b"), update("c")});
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->count, 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r->results[i].index, 5 + i);
    const auto entry = entry_at(id, 5 + i);
    EXPECT_EQ(*entry->hash_cache, r->results[i].entry_hash);
    EXPECT_EQ(entry->entry_type, update(std::string(1, static_cast<char>('a' + i))));
    EXPECT_EQ(entry->committer, "did:alice");
  }
  // Genesis, four single appends and three batch entries give 1 + 4 + 3 = 8.
  EXPECT_EQ(stored(id).height, 8u);
  EXPECT_EQ(svc.ledger().store().list_entries(id, 0, 100).size(), 8u);
  const auto value = core::json::write_json_value(*r);
  // The third result's index, 5 + 2 = 7, also appears in the written JSON.
  EXPECT_EQ(value["results"][2]["index"], 7);
}

TEST_F(EntryOps, GetFindsAnEntryOfAnySpine) {
  const auto a = create("did:alice");
  const auto b = create("did:bob");
  const auto hash = append(a, update("v"))->entry_hash;
  // The request names spine b, yet the entry of spine a is found, since the lookup uses only the
  // hash.
  auto found = entry_get(svc, GetEntryRequest{b, hash});
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->found);
  EXPECT_EQ(found->entry->spine_id, a);
  EXPECT_EQ(core::json::write_json_value(*found)["entry"],
            core::json::write_json_value(*entry_at(a, 1)));

  // Hash32{9} names no stored entry here.
  auto missing = entry_get(svc, GetEntryRequest{a, core::Hash32{9}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(json_of(*missing), R"({"entry":null,"found":false})");
}

TEST_F(EntryOps, GetTip) {
  const auto id = create("did:alice");
  auto fresh = entry_get_tip(svc, GetTipRequest{id});
  ASSERT_TRUE(fresh);
  // A fresh spine holds only its genesis entry, so its height is 1 and its tip is the genesis at
  // index 0.
  EXPECT_EQ(fresh->height, 1u);
  EXPECT_EQ(fresh->tip_hash, stored(id).genesis);
  EXPECT_EQ(fresh->entry->index, 0u);
  const auto hash = append(id, update("v"))->entry_hash;
  auto later = entry_get_tip(svc, GetTipRequest{id});
  EXPECT_EQ(later->tip_hash, hash);
  EXPECT_EQ(later->height, 2u);
  const auto value = core::json::write_json_value(*later);
  EXPECT_EQ(value["entry"]["index"], 1);
  // The written tip result has exactly the three keys tip_hash, entry and height.
  EXPECT_EQ(value.size(), 3u);

  const auto unknown = core::Uuid::new_v7();
  EXPECT_EQ(entry_get_tip(svc, GetTipRequest{unknown}).error().to_string(),
            "spine not found: " + unknown.to_string());
}

TEST_F(EntryOps, ListWindows) {
  const auto id = create("did:alice");
  ASSERT_TRUE(batch(id, {update("1"), update("2")}));  // three entries in all
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t start, limit;
    std::vector<std::uint64_t> indexes;
    bool has_more;
  };
  // Worked windows over entries 0 to 2: limit 0 fetches one entry and so reports has_more with an
  // empty list; a limit of the largest uint64 is not raised by one and never reports more; a start
  // past the end lists nothing.
  const std::vector<Case> cases = {
      {0, 100, {0, 1, 2}, false}, {0, 2, {0, 1}, true},    {3, 100, {}, false},
      {0, 0, {}, true},           {1, 1, {1}, true},       {0, kMax, {0, 1, 2}, false},
      {2, kMax, {2}, false},      {kMax, kMax, {}, false},
  };
  for (const auto& c : cases) {
    ListEntriesRequest req{id, c.start, {}};
    // The limit is set after construction because it is a wrapped value whose default the other
    // requests rely on.
    req.limit.value = c.limit;
    auto r = entry_list(svc, req);
    ASSERT_TRUE(r);
    std::vector<std::uint64_t> got;
    for (const auto& e : r->entries) got.push_back(e->index);
    EXPECT_EQ(got, c.indexes) << c.start << "/" << c.limit;
    EXPECT_EQ(r->count, got.size());
    EXPECT_EQ(r->has_more, c.has_more) << c.start << "/" << c.limit;
  }
  // An unknown spine is not an error for a list: it answers an empty list with has_more false.
  auto none = entry_list(svc, ListEntriesRequest{core::Uuid::new_v7()});
  EXPECT_EQ(json_of(*none), R"({"count":0,"entries":[],"has_more":false})");
  // Leaves the limit at its default; from start 2 only the last entry is listed.
  auto one = entry_list(svc, ListEntriesRequest{id, 2, {}});
  EXPECT_EQ(core::json::write_json_value(*one)["entries"][0],
            core::json::write_json_value(*entry_at(id, 2)));
}

TEST_F(EntryOps, SignedAppendKeepsTheSignatureInMetadata) {
  const auto id = create("did:alice");
  // The stub answers every sign call with this fixed result and records each message it was asked
  // to sign.
  auto signer = std::make_shared<StubSigner>(SignatureResult{"c2lnbmF0dXJl", "ed25519"});
  svc.set_signer(signer);
  auto r = append(id, update("v"));
  ASSERT_TRUE(r) << r.error().to_string();
  const auto entry = entry_at(id, 1);
  // sign_entry stores the signature under kSignatureKey and always writes "ed25519" under
  // kSignatureAlgKey.
  EXPECT_EQ(entry->metadata, (core::FlatMap<std::string>{{"spirex_signature", "c2lnbmF0dXJl"},
                                                         {"spirex_signature_alg", "ed25519"}}));
  EXPECT_TRUE(entry->signature.empty());
  // The signature covers the entry before the keys were added; the hash
  // covers it after.
  core::Entry unsigned_entry = *entry;
  unsigned_entry.metadata.clear();
  ASSERT_EQ(signer->messages.size(), 1u);
  // Clearing the metadata restores the entry as it was signed, because the built entry had empty
  // metadata before sign_entry added its two keys.
  EXPECT_EQ(signer->messages[0], *core::to_canonical_bytes(unsigned_entry));
  EXPECT_EQ(*entry->compute_hash(), r->entry_hash);
  EXPECT_NE(*unsigned_entry.compute_hash(), r->entry_hash);
  // Batches are never signed.
  ASSERT_TRUE(batch(id, {update("w")}));
  EXPECT_TRUE(entry_at(id, 2)->metadata.empty());
  // The batch above did not call the signer; its message count is still 1.
  EXPECT_EQ(signer->messages.size(), 1u);
}

TEST_F(EntryOps, FailedSigningAppendsNothing) {
  const auto id = create("did:alice");
  // A signer whose every call fails with this transport error.
  svc.set_signer(std::make_shared<StubSigner>(std::unexpected(core::KelvarnError::ipc(
      core::IpcPhase::invalid_json(), "crypto provider signature base64 decode: bad"))));
  auto r = append(id, update("v"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "transport error: invalid_json: crypto provider signature base64 decode: bad");
  // The failed signing returned before the append, so only the genesis entry remains on the spine
  // and in the ledger.
  EXPECT_EQ(stored(id).height, 1u);
  EXPECT_EQ(svc.ledger().entry_count(), 1u);
}

TEST_F(EntryOps, EveryOperationRunsUnderTheServiceLockInItsRowsMode) {
  const auto id = create("did:alice");
  const std::string spine = id.to_string();
  const nlohmann::json tip = core::json::write_json_value(*entry_at(id, 0)->hash_cache);
  struct Case {
    const char* method;
    bool writes;
    nlohmann::json params;
  };
  // spine.seal names a random spine and entry.append_batch an empty list, so each call is cheap
  // whether it succeeds or fails; what is checked is the lock it takes.
  const std::vector<Case> cases = {
      {"spine.create", true, {{"owner", "did:owner"}, {"name", "n"}}},
      {"spine.get", false, {{"spine_id", spine}}},
      {"spine.list", false, nullptr},
      {"spine.status", false, {{"spine_id", spine}}},
      {"spine.seal", true, {{"spine_id", core::Uuid::new_v7().to_string()}, {"sealer", "did:x"}}},
      {"entry.append",
       true,
       {{"spine_id", spine},
        {"entry_type", {{"MetadataUpdate", {{"field", "f"}, {"value", "v"}}}}}}},
      {"entry.append_batch", true, {{"spine_id", spine}, {"entries", nlohmann::json::array()}}},
      {"entry.get", false, {{"spine_id", spine}, {"entry_hash", tip}}},
      {"entry.get_tip", false, {{"spine_id", spine}}},
      {"entry.list", false, {{"spine_id", spine}}},
  };
  for (const auto& c : cases) {
    const OperationRow* row = find_operation(c.method);
    ASSERT_NE(row, nullptr) << c.method;
    // The row's declared mode must match whether the case is marked as a write.
    EXPECT_EQ(row->mode == LockMode::Write, c.writes) << c.method;
    testing::expect_lock_use(svc, *row, c.params, c.writes);
  }
  // An unknown method name yields no row.
  EXPECT_EQ(find_operation("entry.nothing"), nullptr);
}

}  // namespace
}  // namespace kelvarn::api
