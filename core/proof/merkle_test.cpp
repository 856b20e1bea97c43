/*
 * Tests the Merkle functions and the spine inclusion proofs against hashes built here by hand.
 * Merkle roots and sibling paths are checked on small trees with fixed leaves, then on every leaf
 * of every tree up to 33 leaves. Inclusion proofs are generated over a spine chained by `chain`,
 * and then altered one field at a time to show which fields verification reads. Entries that
 * cannot be hashed must give a Serialization error rather than a true or false verdict.
 */
#include "core/proof/merkle.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "core/values/clock.hpp"

namespace kelvarn::core {
namespace {

// A hash with all 32 bytes set to `b`, so the test leaves are distinct and easy to tell apart.
Hash32 filled(std::uint8_t b) {
  Hash32 h{};
  h.fill(b);
  return h;
}

// Aborts the test through value() if the text does not parse, so a mistyped constant fails loudly.
Hash32 hex(std::string_view text) {
  return parse_hash_hex(text).value();
}

// BLAKE3 of two nodes side by side, written out here rather than taken from the code under test.
Hash32 pair_hash(const Hash32& left, const Hash32& right) {
  std::vector<std::uint8_t> both(left.begin(), left.end());
  both.insert(both.end(), right.begin(), right.end());
  return blake3_hash(std::span<const std::uint8_t>(both));
}

// Three leaves A, B, C: the tree over them has P = pair(A, B) and Q = pair(C, C) on its middle
// level and root pair(P, Q). The tests below check kP, kQ and kRoot against these.
const Hash32 kA = filled(0x00);
const Hash32 kB = filled(0x01);
const Hash32 kC = filled(0x02);
const Hash32 kP = hex("4e349255d382a791fd28b807968fce93d39ab678acfe8ad039e6e54ca3ea7e73");
const Hash32 kQ = hex("fe969aba3a57aa47591ec6b2e863849d3dc8322e5b569a9841d8d08b437a85f8");
const Hash32 kRoot = hex("28404fc5060015f1f9dd3ada1dc6bd865ae9328915829ccd2150f754564408cb");

TEST(MerkleRoot, SmallTrees) {
  EXPECT_EQ(merkle_root({}),
            hex("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"));
  const std::vector<Hash32> one = {kC};
  EXPECT_EQ(merkle_root(one), kC) << "one leaf is its own root, unhashed";
  const std::vector<Hash32> two = {kA, kB};
  EXPECT_EQ(merkle_root(two), kP);
  const std::vector<Hash32> three = {kA, kB, kC};
  EXPECT_EQ(merkle_root(three), kRoot);
  EXPECT_EQ(pair_hash(kC, kC), kQ);
}

// With five leaves the unpartnered node is carried up two levels, paired
// with itself at each.
TEST(MerkleRoot, UnpartneredNodeIsPairedWithItselfAtEveryLevel) {
  std::vector<Hash32> leaves;
  for (std::uint8_t i = 0; i < 5; ++i) leaves.push_back(filled(i));
  const Hash32 ab = pair_hash(leaves[0], leaves[1]);
  const Hash32 cd = pair_hash(leaves[2], leaves[3]);
  const Hash32 ee = pair_hash(leaves[4], leaves[4]);
  const Hash32 want = pair_hash(pair_hash(ab, cd), pair_hash(ee, ee));
  EXPECT_EQ(merkle_root(leaves), want);
}

TEST(MerkleProof, WorkedExampleSiblings) {
  const std::vector<Hash32> leaves = {kA, kB, kC};
  struct Row {
    std::uint64_t index;
    std::vector<MerkleSibling> siblings;
  };
  // A false flag puts the sibling on the right and a true flag on the left. Leaf 0 takes B on its
  // right, then Q. Leaf 2 is paired with its own copy C at the first level, then takes P from the
  // left.
  const std::vector<Row> rows = {
      {0, {{kB, false}, {kQ, false}}},
      {1, {{kA, true}, {kQ, false}}},
      {2, {{kC, false}, {kP, true}}},
  };
  for (const auto& row : rows) {
    const auto proof = merkle_proof(leaves, row.index);
    ASSERT_TRUE(proof.has_value()) << row.index;
    EXPECT_EQ(proof->leaf, leaves[row.index]);
    EXPECT_EQ(proof->leaf_index, row.index);
    EXPECT_EQ(proof->siblings, row.siblings) << row.index;
    EXPECT_TRUE(verify_merkle_proof(*proof, kRoot)) << row.index;
  }

  const std::vector<Hash32> two = {kA, kB};
  EXPECT_EQ(merkle_proof(two, 0)->siblings, (std::vector<MerkleSibling>{{kB, false}}));
  EXPECT_EQ(merkle_proof(two, 1)->siblings, (std::vector<MerkleSibling>{{kA, true}}));
}

TEST(MerkleProof, OutOfRangeAndSingleLeaf) {
  EXPECT_FALSE(merkle_proof({}, 0).has_value());
  const std::vector<Hash32> three = {kA, kB, kC};
  EXPECT_FALSE(merkle_proof(three, 3).has_value());
  EXPECT_FALSE(merkle_proof(three, std::numeric_limits<std::uint64_t>::max()).has_value());

  const std::vector<Hash32> one = {kC};
  const auto proof = merkle_proof(one, 0);
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(*proof, (AggregateInclusionProof{kC, 0, {}}));
  EXPECT_TRUE(verify_merkle_proof(*proof, kC));
  EXPECT_FALSE(verify_merkle_proof(*proof, kA));
}

TEST(MerkleProof, VerificationReadsSiblingsAndFlagsOnly) {
  const std::vector<Hash32> leaves = {kA, kB, kC};
  const AggregateInclusionProof proof = *merkle_proof(leaves, 1);

  AggregateInclusionProof moved = proof;
  moved.leaf_index = 7;
  EXPECT_TRUE(verify_merkle_proof(moved, kRoot)) << "leaf_index is informative only";

  AggregateInclusionProof flipped = proof;
  // Folding index 1 with Q's side reversed gives pair(Q, P) instead of pair(P, Q), so the root no
  // longer matches.
  flipped.siblings[1].second = !flipped.siblings[1].second;
  EXPECT_FALSE(verify_merkle_proof(flipped, kRoot));

  AggregateInclusionProof other_leaf = proof;
  other_leaf.leaf = kC;
  EXPECT_FALSE(verify_merkle_proof(other_leaf, kRoot));
  EXPECT_FALSE(verify_merkle_proof(proof, kP));

  // Flipping the flag of a self-paired level changes nothing: both halves are equal.
  AggregateInclusionProof self_paired = *merkle_proof(leaves, 2);
  self_paired.siblings[0].second = true;
  EXPECT_TRUE(verify_merkle_proof(self_paired, kRoot));
}

// Every proof of every tree up to 33 leaves folds to that tree's root, with
// one sibling per level.
TEST(MerkleProof, EveryLeafOfEverySizeVerifies) {
  std::vector<Hash32> leaves;
  for (std::size_t n = 1; n <= 33; ++n) {
    leaves.push_back(blake3_hash(std::to_string(n)));
    const Hash32 root = merkle_root(leaves);
    std::size_t levels = 0;
    while ((std::size_t{1} << levels) < n) ++levels;
    for (std::size_t i = 0; i < n; ++i) {
      const auto proof = merkle_proof(leaves, i);
      ASSERT_TRUE(proof.has_value());
      EXPECT_EQ(proof->siblings.size(), levels) << n << " leaves, index " << i;
      EXPECT_TRUE(verify_merkle_proof(*proof, root)) << n << " leaves, index " << i;
    }
  }
}

// ------------------------------------------------------------ inclusion proofs

const Uuid kSpineId = Uuid::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b").value();

// A spine of n chained entries, built by hand.
Spine chain(std::size_t n) {
  Spine s;
  s.id = kSpineId;
  s.owner = Did("did:example:owner");
  // Each entry's `previous` is the hash of the entry before it; the genesis entry has none.
  std::optional<Hash32> previous;
  for (std::size_t i = 0; i < n; ++i) {
    Entry e;
    e.index = i;
    e.previous = previous;
    e.spine_id = s.id;
    e.timestamp = 1000 + i;
    e.committer = s.owner;
    if (i == 0) {
      e.entry_type = EntryType::Genesis{s.id, s.owner, SpineConfig{}};
    } else {
      e.entry_type = EntryType::MetadataUpdate{"step", std::to_string(i)};
    }
    const Hash32 h = e.compute_hash().value();
    // The computed hash is cached on the entry, and the first one becomes the spine's genesis.
    e.hash_cache = h;
    if (i == 0) s.genesis = h;
    s.entries.push_back(std::make_shared<const Entry>(std::move(e)));
    previous = h;
  }
  // With n = 0 there is no entry, so the tip is the all-zero hash.
  s.tip = previous.value_or(Hash32{});
  s.height = n;
  return s;
}

Hash32 hash_at(const Spine& s, std::size_t i) {
  // Recomputes the hash instead of reading hash_cache, so expected values do not rely on the
  // cache.
  return s.entries[i]->compute_hash().value();
}

TEST(InclusionProof, GeneratedPathRunsFromTheNextEntryToTheTip) {
  const Spine s = chain(5);
  for (std::size_t i = 0; i < 5; ++i) {
    // The proof's timestamp must fall between these two readings, which shows that generation
    // stamps it with the current time.
    const std::uint64_t before = now_nanos();
    const auto proof = generate_inclusion_proof(s, *s.entries[i]);
    const std::uint64_t after = now_nanos();
    ASSERT_TRUE(proof.has_value()) << i;
    EXPECT_EQ(proof->entry, *s.entries[i]);
    EXPECT_EQ(proof->entry_hash, hash_at(s, i));
    std::vector<Hash32> want;
    for (std::size_t k = i + 1; k < 5; ++k) want.push_back(hash_at(s, k));
    EXPECT_EQ(proof->path, want) << i;
    EXPECT_EQ(proof->tip, s.tip);
    EXPECT_EQ(proof->spine_id, s.id);
    EXPECT_GE(proof->timestamp, before);
    EXPECT_LE(proof->timestamp, after);
    EXPECT_FALSE(proof->owner_attestation.has_value());
    EXPECT_EQ(verify_inclusion_proof(*proof).value(), true) << i;
  }
}

TEST(InclusionProof, EntryBeyondTheSpineGetsAnEmptyPath) {
  const Spine s = chain(3);
  Entry stray = *s.entries[1];
  // No entry of the spine has a larger index, so the path comes out empty; entry 1 is not the tip,
  // so the proof fails.
  stray.index = std::numeric_limits<std::uint64_t>::max();
  const auto proof = generate_inclusion_proof(s, stray);
  ASSERT_TRUE(proof.has_value());
  EXPECT_TRUE(proof->path.empty());
  EXPECT_EQ(verify_inclusion_proof(*proof).value(), false) << "it is not the tip";
}

TEST(InclusionProof, VerificationChecks) {
  const Spine s = chain(5);
  const InclusionProof good = generate_inclusion_proof(s, *s.entries[1]).value();
  // Entry 1 of 5: the path holds the hashes of entries 2, 3 and 4, and the last one is the tip.
  ASSERT_EQ(good.path.size(), 3u);

  struct Row {
    const char* name;
    void (*change)(InclusionProof&);
    bool holds;
  };
  const std::vector<Row> rows = {
      {"unchanged", [](InclusionProof&) {}, true},
      {"inner elements replaced by other hashes",
       [](InclusionProof& p) {
         // This still holds because only the last element is compared with the tip, and the links
         // between elements are never checked.
         p.path[0] = filled(0x11);
         p.path[1] = filled(0x22);
       },
       true},
      {"spine id, timestamp and attestation are not read",
       [](InclusionProof& p) {
         p.spine_id = Uuid{};
         p.timestamp = 0;
         p.owner_attestation = json::Bytes{1, 2, 3};
       },
       true},
      {"entry altered", [](InclusionProof& p) { p.entry.timestamp += 1; }, false},
      {"entry hash altered", [](InclusionProof& p) { p.entry_hash[0] ^= 1; }, false},
      {"last element is not the tip", [](InclusionProof& p) { p.path.back()[31] ^= 1; }, false},
      {"tip altered", [](InclusionProof& p) { p.tip[0] ^= 1; }, false},
      {"an element equals the entry hash", [](InclusionProof& p) { p.path[1] = p.entry_hash; },
       false},
      {"an element is all zero", [](InclusionProof& p) { p.path[0] = Hash32{}; }, false},
      {"path emptied", [](InclusionProof& p) { p.path.clear(); }, false},
  };
  for (const auto& row : rows) {
    InclusionProof p = good;
    row.change(p);
    const auto verdict = verify_inclusion_proof(p);
    ASSERT_TRUE(verdict.has_value()) << row.name;
    EXPECT_EQ(*verdict, row.holds) << row.name;
  }

  // With an empty path the proof holds exactly when the entry is the tip.
  InclusionProof tip_proof = generate_inclusion_proof(s, *s.entries[4]).value();
  EXPECT_TRUE(tip_proof.path.empty());
  EXPECT_EQ(verify_inclusion_proof(tip_proof).value(), true);
  // Entry 4's hash is no longer the tip, so an empty path fails.
  tip_proof.tip = hash_at(s, 3);
  EXPECT_EQ(verify_inclusion_proof(tip_proof).value(), false);
}

TEST(InclusionProof, MadeProofHasEmptyPathAndGivenTip) {
  const Spine s = chain(2);
  // The tip is an arbitrary hash, not the spine's, and is copied into the proof unchanged.
  const auto proof = make_inclusion_proof(*s.entries[0], kSpineId, filled(0x42));
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->entry_hash, s.genesis);
  EXPECT_TRUE(proof->path.empty());
  EXPECT_EQ(proof->tip, filled(0x42));
  EXPECT_EQ(proof->spine_id, kSpineId);
}

// An entry without a canonical form makes generation and verification fail
// with the hash's Serialization error, not a verdict.
TEST(InclusionProof, UnhashableEntryIsAnError) {
  Spine s = chain(2);
  Entry bad = *s.entries[1];
  bad.index = 2;
  bad.entry_type = EntryType::BondLedgerRecord{"b", nlohmann::json::binary({1})};
  // The copy carried its original's cached hash; the changed entry has none.
  bad.hash_cache.reset();

  const auto made = make_inclusion_proof(bad, kSpineId, s.tip);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind(), KelvarnError::Kind::Serialization);

  // A good proof whose entry is swapped for one that cannot be hashed: verification fails before
  // it compares anything.
  InclusionProof p = generate_inclusion_proof(s, *s.entries[0]).value();
  p.entry = bad;
  const auto verdict = verify_inclusion_proof(p);
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error().kind(), KelvarnError::Kind::Serialization);

  // A later entry that cannot be hashed stops generation too.
  s.entries.push_back(std::make_shared<const Entry>(bad));
  s.height = 3;
  const auto generated = generate_inclusion_proof(s, *s.entries[0]);
  ASSERT_FALSE(generated.has_value());
  EXPECT_EQ(generated.error().kind(), KelvarnError::Kind::Serialization);
}

}  // namespace
}  // namespace kelvarn::core
