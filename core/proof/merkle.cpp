/*
 * Builds a binary hash tree over 32-byte leaf hashes and keeps every level, so a leaf's sibling
 * path is read off without rehashing; a last node with no partner is paired with itself.
 * verify_merkle_proof folds such a path back up to a root. Separately, a spine entry's inclusion
 * proof holds the entry's hash, the spine tip and the stored hashes of the entries after it. Its
 * check wants the recomputed hash to match, the path to end at the tip, and no path hash to be
 * zero or the entry's own.
 */
#include "core/proof/merkle.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "core/values/clock.hpp"

namespace kelvarn::core {
namespace {

// Hashes left then right as one 64-byte block, so the order matters and verification must keep it.
Hash32 parent(const Hash32& left, const Hash32& right) {
  std::array<std::uint8_t, 64> both;
  std::memcpy(both.data(), left.data(), 32);
  std::memcpy(both.data() + 32, right.data(), 32);
  return blake3_hash(both);
}

// The parents of a level's nodes: parent k is built from nodes 2k and 2k+1,
// or from 2k twice when it has no partner.
std::vector<Hash32> next_level(const std::vector<Hash32>& level) {
  const std::size_t n = level.size();
  std::vector<Hash32> parents((n + 1) / 2);
  for (std::size_t k = 0; k < parents.size(); ++k) {
    const std::size_t left = 2 * k;
    const std::size_t right = left + 1 < n ? left + 1 : left;
    parents[k] = parent(level[left], level[right]);
  }
  return parents;
}

}  // namespace

MerkleTree::MerkleTree(std::span<const Hash32> leaves) {
  // Level 0 is the leaves; each pass halves, rounding up, until one node is left. Five leaves give
  // levels of 5, 3, 2 and 1, and zero or one leaf gives a single level.
  levels_.emplace_back(leaves.begin(), leaves.end());
  while (levels_.back().size() > 1) levels_.push_back(next_level(levels_.back()));
}

Hash32 MerkleTree::root() const {
  // No leaves leaves one empty level, so back()[0] would be out of range; the root is then the
  // hash of empty input.
  if (levels_.front().empty()) return blake3_hash(std::span<const std::uint8_t>{});
  return levels_.back()[0];
}

std::optional<AggregateInclusionProof> MerkleTree::proof(std::uint64_t index) const {
  const std::vector<Hash32>& leaves = levels_.front();
  if (index >= leaves.size()) return std::nullopt;
  AggregateInclusionProof proof;
  proof.leaf = leaves[index];
  proof.leaf_index = index;
  auto pos = static_cast<std::size_t>(index);
  // One sibling per level below the top. For leaf 4 of 5: itself at level 0, itself again at level
  // 1 (position 2 of 3), then node 0 as a left sibling at level 2.
  for (std::size_t l = 0; l + 1 < levels_.size(); ++l) {
    const std::vector<Hash32>& level = levels_[l];
    const bool is_right = pos % 2 == 1;
    const std::size_t partner = is_right ? pos - 1 : pos + 1;
    // A last node without a partner is its own sibling.
    proof.siblings.emplace_back(level[partner < level.size() ? partner : pos], is_right);
    pos /= 2;
  }
  return proof;
}

Hash32 merkle_root(std::span<const Hash32> leaves) {
  return MerkleTree(leaves).root();
}

std::optional<AggregateInclusionProof> merkle_proof(std::span<const Hash32> leaves,
                                                    std::uint64_t index) {
  // An out-of-range index returns before any hashing is done.
  if (index >= leaves.size()) return std::nullopt;
  return MerkleTree(leaves).proof(index);
}

bool verify_merkle_proof(const AggregateInclusionProof& proof, const Hash32& root) {
  Hash32 current = proof.leaf;
  for (const auto& [sibling, is_right] : proof.siblings) {
    // is_right marks the current node as the right child, so its sibling goes on the left.
    current = is_right ? parent(sibling, current) : parent(current, sibling);
  }
  return current == root;
}

Result<InclusionProof> make_inclusion_proof(Entry entry, const Uuid& spine_id, const Hash32& tip) {
  auto entry_hash = entry.compute_hash();
  if (!entry_hash) return std::unexpected(std::move(entry_hash.error()));
  InclusionProof proof;
  proof.entry = std::move(entry);
  proof.entry_hash = *entry_hash;
  proof.tip = tip;
  proof.spine_id = spine_id;
  // The timestamp is taken now, so two proofs of one entry differ in it.
  proof.timestamp = now_nanos();
  return proof;
}

Result<bool> verify_inclusion_proof(const InclusionProof& proof) {
  auto actual = proof.entry.compute_hash();
  if (!actual) return std::unexpected(std::move(actual.error()));
  if (*actual != proof.entry_hash) return false;
  // With no later entries, the entry itself must be the tip.
  if (proof.path.empty()) return proof.entry_hash == proof.tip;
  if (proof.path.back() != proof.tip) return false;
  constexpr Hash32 kZero{};
  return std::none_of(proof.path.begin(), proof.path.end(),
                      [&](const Hash32& h) { return h == proof.entry_hash || h == kZero; });
}

Result<InclusionProof> generate_inclusion_proof(const Spine& spine, const Entry& entry) {
  // Stored entries carry their hashes: the path is copied, never rehashed.
  std::vector<Hash32> path;
  // Clamped to the entries actually held, in case height runs past them.
  const std::uint64_t end = std::min<std::uint64_t>(spine.height, spine.entries.size());
  // Nothing follows an entry at or past the last position; an index of
  // 2^64 - 1 must not wrap round to the spine's start.
  if (entry.index < end && end - entry.index > 1) {
    path.reserve(static_cast<std::size_t>(end - entry.index - 1));
    Result<void> hashed;
    spine.entries.for_each_in(static_cast<std::size_t>(entry.index + 1),
                              static_cast<std::size_t>(end), [&](const EntryPtr& e) {
                                // After the first failure the remaining entries are skipped and
                                // that first error is returned.
                                if (!hashed) return;
                                auto h = e->known_hash();
                                if (h) {
                                  path.push_back(*h);
                                } else {
                                  hashed = std::unexpected(std::move(h.error()));
                                }
                              });
    if (!hashed) return std::unexpected(std::move(hashed.error()));
  }
  auto proof = make_inclusion_proof(entry, spine.id, spine.tip);
  // For entry 7 of 10, the path holds the hashes of entries 8 and 9.
  if (proof) proof->path = std::move(path);
  return proof;
}

}  // namespace kelvarn::core
