#pragma once
// The proof that a leaf belongs to an anchor batch's Merkle tree. Kept apart
// from the entry inclusion proof so that entry types can hold it without
// depending on entries.

#include <cstdint>
#include <utility>
#include <vector>

#include "core/json/codecs.hpp"
#include "core/json/tuple.hpp"
#include "core/values/hash.hpp"

namespace kelvarn::core {

// One level of an aggregate proof: the partner's hash, and whether the node on
// the path is the right-hand one of its pair (the parent is then the hash of
// the partner followed by the node).
using MerkleSibling = std::pair<Hash32, bool>;

struct AggregateInclusionProof {
  Hash32 leaf{};
  std::uint64_t leaf_index = 0;
  std::vector<MerkleSibling> siblings;  // from the leaf's level upward
  friend bool operator==(const AggregateInclusionProof&, const AggregateInclusionProof&) = default;
};

}  // namespace kelvarn::core

namespace kelvarn::core::json {

template <>
struct Record<AggregateInclusionProof> {
  static constexpr std::string_view name = "AggregateInclusionProof";
  static constexpr auto fields = std::tuple{
      field<&AggregateInclusionProof::leaf>("leaf"),
      field<&AggregateInclusionProof::leaf_index>("leaf_index", usize),
      field<&AggregateInclusionProof::siblings>(
          "siblings", ListCodec<MerkleSibling, TupleCodec<PlainHash, Auto>>{}),
  };
};

// Compiled once, in aggregate_proof.cpp.
extern template struct ValueCodec<AggregateInclusionProof>;

}  // namespace kelvarn::core::json
