#pragma once
// Inclusion proofs: that an entry belongs to a spine up to its tip, and (from
// aggregate_proof.hpp) that a leaf belongs to an anchor batch's Merkle tree.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/json/codecs.hpp"
#include "core/json/nlohmann.hpp"
#include "core/types/aggregate_proof.hpp"
#include "core/types/entry.hpp"
#include "core/values/hash.hpp"
#include "core/values/uuid.hpp"

namespace kelvarn::core {

struct InclusionProof {
  Entry entry;
  Hash32 entry_hash{};
  std::vector<Hash32> path;  // from the entry towards the tip; the last element is the tip
  Hash32 tip{};
  Uuid spine_id;
  std::uint64_t timestamp = 0;  // nanoseconds since the Unix epoch
  std::optional<json::Bytes> owner_attestation;
  friend bool operator==(const InclusionProof&, const InclusionProof&) = default;
};

}  // namespace kelvarn::core

namespace kelvarn::core::json {

template <>
struct Record<InclusionProof> {
  static constexpr std::string_view name = "InclusionProof";
  static constexpr auto fields = std::tuple{
      field<&InclusionProof::entry>("entry"),
      field<&InclusionProof::entry_hash>("entry_hash"),
      field<&InclusionProof::path>("path"),  // each element in the plain array form
      field<&InclusionProof::tip>("tip"),
      field<&InclusionProof::spine_id>("spine_id"),
      field<&InclusionProof::timestamp>("timestamp"),
      field<&InclusionProof::owner_attestation>("owner_attestation", bytes_or_string),
  };
};

// Compiled once, in proof.cpp.
extern template struct ValueCodec<InclusionProof>;

}  // namespace kelvarn::core::json
