#pragma once
// Merkle roots and proofs over ordered lists of 32-byte leaves, and inclusion
// proofs of an entry in a spine's hash chain.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/types/entry.hpp"
#include "core/values/hash.hpp"
#include "core/types/proof.hpp"
#include "core/types/spine.hpp"
#include "core/values/uuid.hpp"

namespace kelvarn::core {

// The root of the binary tree over `leaves`, in their order. A parent is
// BLAKE3 of its left child followed by its right child; a last node without a
// partner is paired with itself. One leaf is its own root; no leaves give
// BLAKE3 of the empty byte string.
Hash32 merkle_root(std::span<const Hash32> leaves);

// The proof of the leaf at `index`; nothing when `index` is not below the
// number of leaves.
std::optional<AggregateInclusionProof> merkle_proof(std::span<const Hash32> leaves,
                                                    std::uint64_t index);

// The whole tree over `leaves`, built once, for the root and the proofs of
// many leaves: each proof then costs its path, not a new tree.
class MerkleTree {
 public:
  explicit MerkleTree(std::span<const Hash32> leaves);

  // As merkle_root and merkle_proof give them.
  Hash32 root() const;
  std::optional<AggregateInclusionProof> proof(std::uint64_t index) const;

 private:
  std::vector<std::vector<Hash32>> levels_;  // the leaves first, the root last
};

// Whether folding the proof's siblings onto its leaf gives `root`. The proof's
// `leaf_index` plays no part.
bool verify_merkle_proof(const AggregateInclusionProof& proof, const Hash32& root);

// A proof of `entry` with an empty path, the given tip and spine id, made now.
// Fails only when the entry cannot be hashed.
Result<InclusionProof> make_inclusion_proof(Entry entry, const Uuid& spine_id, const Hash32& tip);

// Checks a proof by its own contents: the entry hashes to `entry_hash`; an
// empty path holds when the entry is the tip; otherwise the path ends at the
// tip and no element of it is the entry's own hash or all zero. The links
// between path elements are not checked (a proof carries no other entries).
// Fails only when the entry cannot be hashed.
Result<bool> verify_inclusion_proof(const InclusionProof& proof);

// The proof that `entry` belongs to `spine` as it stands: the path holds the
// hash of every entry of the spine after it, in index order, ending at the tip.
Result<InclusionProof> generate_inclusion_proof(const Spine& spine, const Entry& entry);

}  // namespace kelvarn::core
