// The inclusion-proof and anchor operations on a real ledger service. Hashes,
// Merkle roots and batch proofs are worked out here from the stored entries,
// not taken from the code under test.

#include "api/service/proof_ops.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "api/service/spine_ops.hpp"
#include "core/json/writer.hpp"
#include "testing/support/recording_publisher.hpp"

namespace kelvarn::api {
namespace {

using core::AggregateInclusionProof;
using core::EntryType;
using core::GossipEventKind;
using core::Hash32;
using core::MerkleSibling;

// BLAKE3 of two nodes side by side.
Hash32 pair_hash(const Hash32& left, const Hash32& right) {
  // Lays the left node's 32 bytes before the right node's in one 64-byte buffer and hashes that,
  // the parent rule the expected roots and siblings below rely on.
  std::array<std::uint8_t, 64> both{};
  std::memcpy(both.data(), left.data(), 32);
  std::memcpy(both.data() + 32, right.data(), 32);
  return core::blake3_hash(std::span<const std::uint8_t>(both));
}

core::AnchorTarget bitcoin() {
  return core::AnchorTarget{core::AnchorTarget::Bitcoin{}};
}

class ProofOps : public ::testing::Test {
 protected:
  // A new spine of height 1, holding only its genesis entry.
  core::Uuid create(const char* owner) {
    auto r = spine_create(svc, CreateSpineRequest{"s", owner, std::nullopt});
    EXPECT_TRUE(r) << r.error().to_string();
    return r->spine_id;
  }
  // A spine of the given height: its genesis entry and metadata updates.
  core::Uuid create_with_height(const char* owner, std::size_t height) {
    // height must be at least 1: the genesis entry counts as one, and height - 1 on 0 would wrap
    // around.
    const core::Uuid id = create(owner);
    grow(id, height - 1);
    return id;
  }
  void grow(const core::Uuid& id, std::size_t count) {
    std::vector<EntryType> types;
    // One MetadataUpdate per step, valued by its step number; all are appended in a single call.
    for (std::size_t k = 0; k < count; ++k) {
      types.push_back(EntryType::MetadataUpdate{"step", std::to_string(k)});
    }
    ASSERT_TRUE(svc.ledger().append_entry_types(id, std::move(types)));
  }
  // A copy of the stored spine; the id must exist, as the lookup's result is dereferenced without
  // a check.
  core::Spine stored(const core::Uuid& id) { return *svc.ledger().store().get_spine(id); }
  // Every entry's hash, computed afresh from the stored entry.
  std::vector<Hash32> hashes_of(const core::Uuid& id) {
    std::vector<Hash32> out;
    // Recomputed with compute_hash rather than read from the spine, so expectations do not come
    // from the stored tip.
    for (const auto& e : stored(id).entries) out.push_back(e->compute_hash().value());
    return out;
  }
  std::uint64_t height(const core::Uuid& id) { return stored(id).height; }
  // A spine held in the store without any entry.
  core::Uuid store_empty_spine() {
    // Saved straight to the store instead of through spine_create, so no genesis entry exists;
    // this is how the tests reach the no-tip refusal.
    core::Spine empty;
    empty.id = core::Uuid::new_v7();
    empty.owner = core::Did("did:empty");
    svc.ledger().store().save_spine(empty);
    return empty.id;
  }

  // On failure the test is marked failed and an empty proof is returned, so the remaining checks
  // still run.
  core::InclusionProof generate(const core::Uuid& spine, const Hash32& entry) {
    auto r = proof_generate_inclusion(svc, GenerateInclusionProofRequest{spine, entry});
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? r->proof : core::InclusionProof{};
  }
  VerifyInclusionProofResult verify(core::InclusionProof proof) {
    // value() on a failed result throws, so a verification error fails the test at once.
    return proof_verify_inclusion(svc, VerifyInclusionProofRequest{std::move(proof)}).value();
  }

  // Publishes to the bitcoin target with tx_ref tx and block height 7; only the timestamp varies
  // between callers.
  AnchorPublishResult publish(const core::Uuid& spine, std::uint64_t anchor_timestamp = 1) {
    auto r = anchor_publish(svc, AnchorPublishRequest{spine, bitcoin(), "tx", 7, anchor_timestamp});
    EXPECT_TRUE(r) << r.error().to_string();
    return r.value();
  }
  // Every batch uses tx-batch, block height 9 and timestamp 5, which the batch test checks on each
  // stored anchor.
  ApiResult<AnchorPublishBatchResult> batch(std::vector<core::Uuid> ids) {
    return anchor_publish_batch(
        svc, AnchorPublishBatchRequest{std::move(ids), bitcoin(), "tx-batch", 9, 5});
  }
  ApiResult<AnchorVerifyResult> check(const core::Uuid& spine,
                                      std::optional<Hash32> anchor = std::nullopt) {
    return anchor_verify(svc, AnchorVerifyRequest{spine, anchor});
  }
  // Fetches the entry by hash, checks it lies on the given spine and returns its anchor payload.
  const EntryType::PublicChainAnchor& anchor_at(const core::Uuid& spine, const Hash32& hash) {
    const core::EntryPtr entry = svc.ledger().store().get_entry(hash);
    EXPECT_TRUE(entry && entry->spine_id == spine);
    const auto* anchor = entry->entry_type.get_if<EntryType::PublicChainAnchor>();
    EXPECT_NE(anchor, nullptr);
    return *anchor;
  }

  KelvarnApiService svc;
};

// ------------------------------------------------------------------ proofs

TEST_F(ProofOps, PathHoldsTheHashOfEveryLaterEntry) {
  // Height 3 gives entries h[0], h[1], h[2], with h[2] as the tip.
  const core::Uuid id = create_with_height("did:alice", 3);
  const std::vector<Hash32> h = hashes_of(id);
  const core::Spine spine = stored(id);
  ASSERT_EQ(spine.tip, h[2]);

  // For the tip the path is empty and the entry hash is the tip itself.
  const core::InclusionProof at_tip = generate(id, h[2]);
  EXPECT_TRUE(at_tip.path.empty());
  EXPECT_EQ(at_tip.entry_hash, at_tip.tip);
  EXPECT_EQ(at_tip.entry_hash, h[2]);

  const core::InclusionProof first = generate(id, h[0]);
  EXPECT_EQ(first.entry, *spine.entries[0]);
  EXPECT_EQ(first.entry_hash, h[0]);
  // For the genesis entry the path is every later hash in order, ending at the tip.
  EXPECT_EQ(first.path, (std::vector<Hash32>{h[1], h[2]}));
  EXPECT_EQ(first.tip, h[2]);
  EXPECT_EQ(first.spine_id, id);
  EXPECT_FALSE(first.owner_attestation.has_value());

  // A proof is checked against its own tip: later appends leave it valid.
  grow(id, 2);
  // Both proofs were made at height 3 and are checked at height 5; the check uses the tip stored
  // in the proof.
  for (const auto& proof : {at_tip, first}) {
    const auto verdict = verify(proof);
    EXPECT_TRUE(verdict.valid);
    EXPECT_EQ(verdict.message, "Proof verified");
  }

  // On the grown spine every entry's path is the run of hashes after it.
  const std::vector<Hash32> grown = hashes_of(id);
  ASSERT_EQ(grown.size(), 5u);
  // For i = 1 the expected path is grown[2], grown[3], grown[4]; for the last entry it is empty.
  for (std::size_t i = 0; i < grown.size(); ++i) {
    const core::InclusionProof proof = generate(id, grown[i]);
    EXPECT_EQ(proof.path,
              std::vector<Hash32>(grown.begin() + static_cast<std::ptrdiff_t>(i) + 1, grown.end()))
        << i;
    EXPECT_EQ(proof.tip, grown.back());
    EXPECT_TRUE(verify(proof).valid) << i;
  }
}

TEST_F(ProofOps, GenerationRefusesUnknownsAndEntriesOfOtherSpines) {
  const core::Uuid mine = create_with_height("did:alice", 2);
  const core::Uuid other = create_with_height("did:bob", 4);
  const Hash32 my_entry = hashes_of(mine)[1];
  const Hash32 foreign = hashes_of(other)[1];
  // A fresh UUID that no stored spine has.
  const core::Uuid unknown_spine = core::Uuid::new_v7();
  Hash32 unknown_entry{};
  unknown_entry.fill(0xab);

  const std::string spine_missing = "spine not found: " + unknown_spine.to_string();
  struct Row {
    const char* name;
    core::Uuid spine;
    Hash32 entry;
    std::string error;
  };
  // The rows pin the order of checks: the spine is resolved before the entry, and an entry found
  // on another spine gets the same message as an unknown one.
  const std::vector<Row> rows = {
      {"unknown spine", unknown_spine, my_entry, spine_missing},
      {"unknown spine and entry: the spine is looked up first", unknown_spine, unknown_entry,
       spine_missing},
      {"unknown entry", mine, unknown_entry,
       "entry not found: " + core::fmt_hash_hex(unknown_entry)},
      // Found by hash among all entries, it still lies on another spine.
      {"entry of another spine", mine, foreign, "entry not found: " + core::fmt_hash_hex(foreign)},
  };
  for (const auto& row : rows) {
    auto r = proof_generate_inclusion(svc, GenerateInclusionProofRequest{row.spine, row.entry});
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().to_string(), row.error) << row.name;
  }
}

TEST_F(ProofOps, AlteredProofsAreAnsweredNotValid) {
  const core::Uuid id = create_with_height("did:alice", 4);
  const core::InclusionProof good = generate(id, hashes_of(id)[1]);
  // Entry 1 of a height-4 spine has two later entries, so the path holds two hashes.
  ASSERT_EQ(good.path.size(), 2u);

  struct Row {
    const char* name;
    void (*change)(core::InclusionProof&);
    bool valid;
  };
  // Each row changes one field of a copy of the good proof; only the spine-id change keeps it
  // valid, while the others break the entry's hash, the chain of path hashes, or its end at the
  // tip.
  const std::vector<Row> rows = {
      // The proof stands alone: its spine need not be in the store.
      {"spine unknown to the store", [](core::InclusionProof& p) { p.spine_id = core::Uuid{}; },
       true},
      {"entry altered", [](core::InclusionProof& p) { p.entry.committer = "did:mallory"; }, false},
      {"path does not end at the tip", [](core::InclusionProof& p) { p.path.back()[0] ^= 1; },
       false},
      {"path holds the entry's own hash", [](core::InclusionProof& p) { p.path[0] = p.entry_hash; },
       false},
      {"path holds 32 zero bytes", [](core::InclusionProof& p) { p.path[0] = Hash32{}; }, false},
  };
  for (const auto& row : rows) {
    core::InclusionProof p = good;
    row.change(p);
    const auto verdict = verify(p);
    EXPECT_EQ(verdict.valid, row.valid) << row.name;
    EXPECT_EQ(verdict.message, row.valid ? "Proof verified" : "Proof verification failed")
        << row.name;
  }
}

// ----------------------------------------------------------------- anchors

TEST_F(ProofOps, PublishAnchorsTheTipAndAnnouncesIt) {
  // Records every gossip event the ledger publishes, so the test can check their kinds and order.
  auto publisher = std::make_shared<kelvarn::testing::RecordingPublisher>();
  svc.ledger().set_gossip_publisher(publisher);
  const core::Uuid id = create("did:alice");
  const core::Spine fresh = stored(id);
  // A timestamp far beyond any plausible clock in any unit: kept as given.
  const std::uint64_t when = std::numeric_limits<std::uint64_t>::max() - 3;

  const AnchorPublishResult published = publish(id, when);
  // On a new spine the tip is the genesis entry, so that is the state the anchor records.
  EXPECT_EQ(published.state_hash, fresh.genesis);
  const core::Spine after = stored(id);
  // The anchor is appended as entry 1 and becomes the new tip.
  ASSERT_EQ(after.height, 2u);
  EXPECT_EQ(after.tip, published.entry_hash);
  const core::Entry& entry = *after.entries[1];
  EXPECT_EQ(entry.index, 1u);
  EXPECT_EQ(entry.committer, "did:alice");
  EXPECT_EQ(entry.compute_hash().value(), published.entry_hash);
  const auto& anchor = anchor_at(id, published.entry_hash);
  EXPECT_EQ(*anchor.anchor_target, bitcoin());
  EXPECT_EQ(anchor.state_hash, fresh.genesis);
  EXPECT_EQ(anchor.tx_ref, "tx");
  EXPECT_EQ(anchor.block_height, 7u);
  EXPECT_EQ(anchor.anchor_timestamp, when);
  EXPECT_FALSE(anchor.aggregate_root.has_value());
  EXPECT_FALSE(anchor.inclusion_proof.has_value());

  // The append raises CasHave for the new entry first; anchor_publish's own AnchorPublished
  // follows, carrying the chain name bitcoin.
  ASSERT_EQ(publisher->events.size(), 2u);
  const core::GossipEvent& have = publisher->events[0];
  EXPECT_EQ(have.kind, GossipEventKind::CasHave);
  EXPECT_EQ(have.entry_hash, published.entry_hash);
  EXPECT_EQ(have.height, 1u);
  const core::GossipEvent& announced = publisher->events[1];
  EXPECT_EQ(announced.kind, GossipEventKind::AnchorPublished);
  EXPECT_EQ(announced.spine_id, id);
  EXPECT_EQ(announced.entry_hash, published.entry_hash);
  EXPECT_EQ(announced.chain, "bitcoin");

  // Found as the latest anchor, also past a later entry, and still verified:
  // the check looks at the entry just before the anchor.
  grow(id, 1);
  // Once with no hash, so the latest anchor is searched for, and once naming the anchor's hash.
  for (const auto& named : {std::optional<Hash32>{}, std::optional(published.entry_hash)}) {
    auto verified = check(id, named);
    ASSERT_TRUE(verified) << verified.error().to_string();
    EXPECT_TRUE(verified->verified);
    EXPECT_FALSE(verified->aggregate_verified.has_value());
    EXPECT_EQ(verified->state_hash, fresh.genesis);
    EXPECT_EQ(verified->anchor_target, bitcoin());
    EXPECT_EQ(verified->tx_ref, "tx");
    EXPECT_EQ(verified->block_height, 7u);
    EXPECT_EQ(verified->anchor_timestamp, when);
    // A single anchor's answer has no aggregate key at all, not a null one.
    const auto json = core::json::write_json_value(*verified);
    EXPECT_FALSE(json.contains("aggregate_verified")) << json.dump();
  }
}

// The tree over two or three leaves, worked out by hand: a parent is BLAKE3 of
// its children side by side, the third of three leaves is paired with itself,
// and a sibling's flag is set when the sibling is the left operand.
Hash32 expected_root(const std::vector<Hash32>& l) {
  // Two leaves: root = H(l0, l1). Three leaves: root = H(H(l0, l1), H(l2, l2)).
  if (l.size() == 2) return pair_hash(l[0], l[1]);
  return pair_hash(pair_hash(l[0], l[1]), pair_hash(l[2], l[2]));
}
std::vector<MerkleSibling> expected_siblings(const std::vector<Hash32>& l, std::size_t i) {
  // With two leaves the sibling is the other leaf; it is the left operand only for leaf 1.
  if (l.size() == 2) return {{l[1 - i], i == 1}};
  const Hash32 ab = pair_hash(l[0], l[1]);
  const Hash32 cc = pair_hash(l[2], l[2]);
  // Leaf 2 first meets itself as the right operand, then H(l0, l1) as the left one.
  if (i == 2) return {{l[2], false}, {ab, true}};
  // Leaves 0 and 1: the other leaf of their pair, then H(l2, l2) on the right.
  return {{l[1 - i], i == 1}, {cc, false}};
}

TEST_F(ProofOps, BatchRootAndProofsMatchTheTreeOverTheTips) {
  auto publisher = std::make_shared<kelvarn::testing::RecordingPublisher>();
  svc.ledger().set_gossip_publisher(publisher);
  // Spines of differing heights, so each leaf is a tip at a different position.
  const std::vector<std::vector<core::Uuid>> cases = {
      {create_with_height("did:a", 1), create_with_height("did:b", 3)},
      {create_with_height("did:c", 2), create_with_height("did:d", 1),
       create_with_height("did:e", 4)},
  };
  for (const auto& ids : cases) {
    const std::size_t n = ids.size();
    std::vector<Hash32> leaves;
    // Leaves are the tips before the batch, recomputed from the stored entries.
    for (const auto& id : ids) leaves.push_back(hashes_of(id).back());
    // Drops the events of spine creation so only the batch's appends are counted.
    publisher->events.clear();

    auto r = batch(ids);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->aggregate_root, expected_root(leaves)) << n;
    ASSERT_EQ(r->anchors.size(), n);
    // One CasHave per entry, in order, and no AnchorPublished.
    ASSERT_EQ(publisher->events.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const PublishedAnchor& got = r->anchors[i];
      EXPECT_EQ(got.spine_id, ids[i]);
      EXPECT_EQ(got.state_hash, leaves[i]);
      EXPECT_EQ(stored(ids[i]).tip, got.entry_hash);

      const auto& anchor = anchor_at(ids[i], got.entry_hash);
      EXPECT_EQ(anchor.state_hash, leaves[i]);
      EXPECT_EQ(anchor.aggregate_root, expected_root(leaves));
      ASSERT_TRUE(anchor.inclusion_proof.has_value());
      EXPECT_EQ(**anchor.inclusion_proof,
                (AggregateInclusionProof{leaves[i], i, expected_siblings(leaves, i)}))
          << n << " spines, spine " << i;
      EXPECT_EQ(anchor.tx_ref, "tx-batch");
      EXPECT_EQ(anchor.block_height, 9u);
      EXPECT_EQ(anchor.anchor_timestamp, 5u);

      const core::GossipEvent& e = publisher->events[i];
      EXPECT_EQ(e.kind, GossipEventKind::CasHave);
      EXPECT_EQ(e.spine_id, ids[i]);
      EXPECT_EQ(e.entry_hash, got.entry_hash);

      // With no hash named, the anchor just appended is the latest one; both its state and its
      // aggregate proof check out.
      auto verified = check(ids[i]);
      ASSERT_TRUE(verified) << verified.error().to_string();
      EXPECT_TRUE(verified->verified) << n << " spines, spine " << i;
      EXPECT_EQ(verified->aggregate_verified, true) << n << " spines, spine " << i;
    }
  }
}

TEST_F(ProofOps, RefusedBatchAppendsNothing) {
  auto publisher = std::make_shared<kelvarn::testing::RecordingPublisher>();
  svc.ledger().set_gossip_publisher(publisher);
  const core::Uuid a = create("did:a");
  const core::Uuid b = create("did:b");
  const core::Uuid sealed = create("did:sealed");
  // Sealing appends an entry, so the sealed spine has height 2 from here on.
  ASSERT_TRUE(svc.ledger().seal_spine(sealed, std::nullopt));
  const core::Uuid empty = store_empty_spine();
  const core::Uuid unknown = core::Uuid::new_v7();
  // Setup events are dropped so the final check sees only what the refused batches raised.
  publisher->events.clear();

  const std::string too_few = "internal error: anchor_batch requires at least 2 spines";
  const std::string is_sealed = "spine is sealed: " + sealed.to_string();
  struct Row {
    std::vector<core::Uuid> ids;
    std::string error;
  };
  // The sealed spine stands first, middle and last: each position is refused, and the height
  // checks show no spine before it got an anchor.
  const std::vector<Row> rows = {
      {{}, too_few},
      {{a}, too_few},
      {{a, unknown, b}, "spine not found: " + unknown.to_string()},
      {{a, b, empty}, "internal error: spine has no tip entry"},
      {{sealed, a, b}, is_sealed},
      {{a, sealed, b}, is_sealed},
      {{a, b, sealed}, is_sealed},
  };
  for (const auto& row : rows) {
    auto r = batch(row.ids);
    ASSERT_FALSE(r) << row.error;
    EXPECT_EQ(r.error().to_string(), row.error);
    // Heights stay at their setup values after every refused batch.
    EXPECT_EQ(height(a), 1u) << row.error;
    EXPECT_EQ(height(b), 1u) << row.error;
    EXPECT_EQ(height(sealed), 2u) << row.error;
  }
  EXPECT_TRUE(publisher->events.empty());
}

// Both entries record the tip read before the batch; only the first is the
// entry just before its anchor.
TEST_F(ProofOps, BatchNamingASpineTwiceAppendsTwoAnchors) {
  const core::Uuid a = create("did:a");
  const Hash32 genesis = stored(a).genesis;
  // Both leaves are the genesis hash read before any append, so the root is H(genesis, genesis)
  // and the spine grows from 1 to 3.
  auto r = batch({a, a});
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->anchors.size(), 2u);
  EXPECT_EQ(height(a), 3u);
  EXPECT_EQ(r->aggregate_root, pair_hash(genesis, genesis));
  // The first anchor at index 1 sits right after genesis and verifies; the second at index 2
  // follows the first anchor, so its recorded genesis no longer matches.
  const std::vector<bool> expected = {true, false};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(r->anchors[i].state_hash, genesis);
    EXPECT_EQ(anchor_at(a, r->anchors[i].entry_hash).state_hash, genesis);
    auto verified = check(a, r->anchors[i].entry_hash);
    ASSERT_TRUE(verified) << verified.error().to_string();
    EXPECT_EQ(verified->verified, expected[i]) << i;
    EXPECT_EQ(verified->aggregate_verified, true) << i;
  }
}

TEST_F(ProofOps, VerifyRefusals) {
  const core::Uuid plain = create("did:plain");
  const Hash32 genesis = stored(plain).genesis;
  Hash32 unknown{};
  unknown.fill(0x5c);
  const core::Uuid no_spine = core::Uuid::new_v7();
  struct Row {
    core::Uuid spine;
    std::optional<Hash32> anchor;
    std::string error;
  };
  // Genesis exists but is no anchor; the unknown hash matches no entry; the plain spine has no
  // anchor to find; an unknown spine fails before any lookup.
  const std::vector<Row> rows = {
      {plain, genesis, "invalid request: entry is not a PublicChainAnchor"},
      {plain, unknown, "entry not found: " + core::fmt_hash_hex(unknown)},
      {plain, std::nullopt, "internal error: no PublicChainAnchor entry found on spine"},
      {no_spine, std::nullopt, "spine not found: " + no_spine.to_string()},
  };
  for (const auto& row : rows) {
    auto r = check(row.spine, row.anchor);
    ASSERT_FALSE(r) << row.error;
    EXPECT_EQ(r.error().to_string(), row.error);
  }
}

// An anchor named by hash is checked against the requested spine's entries,
// whichever spine holds it.
TEST_F(ProofOps, AnchorOfAnotherSpineIsCheckedAgainstTheRequestedOne) {
  const core::Uuid holder = create_with_height("did:holder", 5);
  const core::Uuid shorter = create_with_height("did:shorter", 2);
  const core::Uuid longer = create_with_height("did:longer", 8);
  // The holder has height 5, so the anchor lands at index 5 and records entry 4's hash.
  const AnchorPublishResult anchored = publish(holder);  // at index 5

  struct Row {
    core::Uuid spine;
    bool verified;
  };
  // Only the holder's entry 4 matches the recorded hash: the shorter spine has no index 4, and the
  // longer one holds its own entry there.
  for (const Row& row : {Row{holder, true}, Row{shorter, false}, Row{longer, false}}) {
    auto r = check(row.spine, anchored.entry_hash);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->verified, row.verified);
    EXPECT_EQ(r->state_hash, anchored.state_hash);
  }
}

}  // namespace
}  // namespace kelvarn::api
