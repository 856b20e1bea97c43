#pragma once
// The inclusion-proof and anchor operations that both front ends run: proofs
// that an entry lies on a spine, anchors that tie spine tips to an outside
// system, one spine at a time or as a Merkle batch. Results are records
// (sorted keys on JSON-RPC, declaration order on the binary RPC) or ApiErrors.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/requests/proof_requests.hpp"
#include "api/service/api_error.hpp"
#include "api/service/kelvarn_api_service.hpp"
#include "core/json/codecs.hpp"
#include "core/types/anchor.hpp"
#include "core/types/proof.hpp"

namespace kelvarn::api {

struct GenerateInclusionProofResult {
  core::InclusionProof proof;
};

struct VerifyInclusionProofResult {
  bool valid = false;
  std::string message;  // "Proof verified" or "Proof verification failed"
};

struct AnchorPublishResult {
  core::Hash32 entry_hash{};
  core::Hash32 state_hash{};
};

struct PublishedAnchor {
  core::Uuid spine_id;
  core::Hash32 entry_hash{};
  core::Hash32 state_hash{};
};

struct AnchorPublishBatchResult {
  core::Hash32 aggregate_root{};
  std::vector<PublishedAnchor> anchors;  // in request order
};

struct AnchorVerifyResult {
  bool verified = false;
  core::AnchorTarget anchor_target;
  core::Hash32 state_hash{};
  std::string tx_ref;
  std::uint64_t block_height = 0;
  std::uint64_t anchor_timestamp = 0;
  std::optional<bool> aggregate_verified;  // only for a batch anchor; left out otherwise
};

// "proof.generate_inclusion" (read): the entry, found by hash on the named
// spine, with the hashes of every later entry of it up to the tip. An entry
// of another spine is EntryNotFound, as an unknown one.
ApiResult<GenerateInclusionProofResult> proof_generate_inclusion(const KelvarnApiService& svc,
                                                                 GenerateInclusionProofRequest req);
// "proof.verify_inclusion" (no lock): a structural check of the proof alone.
ApiResult<VerifyInclusionProofResult> proof_verify_inclusion(const KelvarnApiService& svc,
                                                             VerifyInclusionProofRequest req);
// "anchor.publish" (write): one PublicChainAnchor entry recording the tip.
ApiResult<AnchorPublishResult> anchor_publish(const KelvarnApiService& svc,
                                              AnchorPublishRequest req);
// "anchor.publish_batch" (write): every spine is checked before anything is
// appended; then one anchor entry per spine, carrying the Merkle root of the
// tips and the spine's proof.
ApiResult<AnchorPublishBatchResult> anchor_publish_batch(const KelvarnApiService& svc,
                                                         AnchorPublishBatchRequest req);
// "anchor.verify" (read): the named anchor entry, or the spine's latest one,
// checked against the entry before it on the spine and against its root.
ApiResult<AnchorVerifyResult> anchor_verify(const KelvarnApiService& svc, AnchorVerifyRequest req);

}  // namespace kelvarn::api

namespace kelvarn::core::json {

// Fields in the order the binary RPC writes them; JSON-RPC sorts them.
template <>
struct Record<api::GenerateInclusionProofResult> {
  static constexpr std::string_view name = "GenerateInclusionProofResult";
  static constexpr auto fields =
      std::tuple{field<&api::GenerateInclusionProofResult::proof>("proof")};
};
template <>
struct Record<api::VerifyInclusionProofResult> {
  using R = api::VerifyInclusionProofResult;
  static constexpr std::string_view name = "VerifyInclusionProofResult";
  static constexpr auto fields =
      std::tuple{field<&R::valid>("valid"), field<&R::message>("message")};
};
template <>
struct Record<api::AnchorPublishResult> {
  using R = api::AnchorPublishResult;
  static constexpr std::string_view name = "AnchorPublishResult";
  static constexpr auto fields =
      std::tuple{field<&R::entry_hash>("entry_hash"), field<&R::state_hash>("state_hash")};
};
template <>
struct Record<api::PublishedAnchor> {
  using R = api::PublishedAnchor;
  static constexpr std::string_view name = "PublishedAnchor";
  static constexpr auto fields =
      std::tuple{field<&R::spine_id>("spine_id"), field<&R::entry_hash>("entry_hash"),
                 field<&R::state_hash>("state_hash")};
};
template <>
struct Record<api::AnchorPublishBatchResult> {
  using R = api::AnchorPublishBatchResult;
  static constexpr std::string_view name = "AnchorPublishBatchResult";
  static constexpr auto fields =
      std::tuple{field<&R::aggregate_root>("aggregate_root"), field<&R::anchors>("anchors")};
};
template <>
struct Record<api::AnchorVerifyResult> {
  using R = api::AnchorVerifyResult;
  static constexpr std::string_view name = "AnchorVerifyResult";
  static constexpr auto fields = std::tuple{
      field<&R::verified>("verified"),
      field<&R::anchor_target>("anchor_target"),
      field<&R::state_hash>("state_hash"),
      field<&R::tx_ref>("tx_ref"),
      field<&R::block_height>("block_height"),
      field<&R::anchor_timestamp>("anchor_timestamp"),
      field<&R::aggregate_verified>("aggregate_verified").skip_if_none(),
  };
};

// Compiled once, in proof_ops.cpp.
extern template struct ValueCodec<api::GenerateInclusionProofResult>;
extern template struct ValueCodec<api::VerifyInclusionProofResult>;
extern template struct ValueCodec<api::AnchorPublishResult>;
extern template struct ValueCodec<api::PublishedAnchor>;
extern template struct ValueCodec<api::AnchorPublishBatchResult>;
extern template struct ValueCodec<api::AnchorVerifyResult>;

}  // namespace kelvarn::core::json
