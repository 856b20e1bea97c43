/*
 * Serves the inclusion-proof and anchor operations on top of the ledger service and registers them
 * in an operation table. Reads go through read_spine callbacks, which see the stored spine in
 * place and return an empty optional when the spine is absent, so each read maps that case to
 * SpineNotFound after the callback. Single and batch publishing share one path: anchorable_tip
 * checks and reads the tip, anchor_entry builds the PublicChainAnchor, and append_anchor builds
 * and stores the entry. Anchor verification compares an anchor's recorded state hash with the
 * entry just before it on the requested spine.
 */
#include "api/service/proof_ops.hpp"

#include "api/service/operation_impl.hpp"
#include "api/service/reserved.hpp"
#include "core/json/record_impl.hpp"

#include <utility>

#include "core/proof/merkle.hpp"
#include "core/service/ledger_helpers.hpp"
#include "core/types/anchor_name.hpp"

namespace kelvarn::api {
namespace {

using core::KelvarnError;

// A spine that exists but has no entries has nothing to anchor; it is reported as an internal
// error, so callers can tell it apart from an unknown spine.
ApiError no_tip() {
  return api_error_from_core(KelvarnError::internal("spine has no tip entry"));
}

// The PublicChainAnchor entry type of a request; batch anchors also carry the
// root and the spine's proof.
core::EntryType anchor_entry(const core::AnchorTarget& target, const std::string& tx_ref,
                             std::uint64_t block_height, std::uint64_t anchor_timestamp,
                             const core::Hash32& state_hash,
                             std::optional<core::Hash32> aggregate_root = std::nullopt,
                             std::optional<core::AggregateInclusionProof> proof = std::nullopt) {
  core::EntryType::PublicChainAnchor anchor;
  anchor.anchor_target = target;
  anchor.state_hash = state_hash;
  anchor.tx_ref = tx_ref;
  anchor.block_height = block_height;
  anchor.anchor_timestamp = anchor_timestamp;
  anchor.aggregate_root = aggregate_root;
  // Only batch anchors pass a proof; a single anchor leaves both inclusion_proof and
  // aggregate_root empty, and anchor_verify then leaves aggregate_verified unset.
  if (proof) anchor.inclusion_proof.emplace(std::move(*proof));
  return core::EntryType(core::Boxed<core::EntryType::PublicChainAnchor>(std::move(anchor)));
}

// The tip of a stored spine that can take an anchor: SpineNotFound, an
// empty spine, or SpineSealed refuse it.
ApiResult<core::Hash32> anchorable_tip(core::KelvarnService& ledger, const core::Uuid& spine_id) {
  // A copy taken out of the callback, so nothing refers into the stored spine once read_spine
  // returns. held needs both a positive height and at least one entry.
  struct Tip {
    bool held = false;
    bool active = false;
    core::Hash32 hash{};
  };
  auto tip = ledger.store().read_spine(spine_id, [](const core::Spine& spine) {
    return Tip{spine.height > 0 && !spine.entries.empty(), spine.state.is_active(), spine.tip};
  });
  // Checks run in this order: missing spine, then empty spine, then sealed spine, so an empty
  // sealed spine reports no tip rather than sealed.
  if (!tip) return std::unexpected(api_error_from_core(KelvarnError::spine_not_found(spine_id)));
  if (!tip->held) return std::unexpected(no_tip());
  if (!tip->active)
    return std::unexpected(api_error_from_core(KelvarnError::spine_sealed(spine_id)));
  return tip->hash;
}

// Appends an anchor entry to a spine; its hash.
ApiResult<core::Hash32> append_anchor(core::KelvarnService& ledger, const core::Uuid& spine_id,
                                      core::EntryType type) {
  // build_entry prepares the entry for the spine's next position; append_entry stores it and
  // returns its hash. An error from either step is converted and returned.
  auto entry = ledger.build_entry(spine_id, std::move(type));
  if (!entry) return std::unexpected(api_error_from_core(entry.error()));
  auto hash = ledger.append_entry(spine_id, std::move(*entry));
  if (!hash) return std::unexpected(api_error_from_core(hash.error()));
  return *hash;
}

}  // namespace

ApiResult<GenerateInclusionProofResult> proof_generate_inclusion(
    const KelvarnApiService& svc, GenerateInclusionProofRequest req) {
  core::KelvarnService& ledger = svc.ledger();
  // Looked up by hash across all stored entries, before the spine is read, so the spine_id check
  // inside the callback is what refuses an entry of another spine.
  core::EntryPtr entry = ledger.store().get_entry(req.entry_hash);
  // Read in place: the proof copies the hashes it needs and nothing else.
  auto proof = ledger.store().read_spine(
      req.spine_id, [&](const core::Spine& spine) -> ApiResult<core::InclusionProof> {
        // An entry of another spine is no entry of this one.
        if (!entry || entry->spine_id != req.spine_id) {
          return std::unexpected(
              api_error_from_core(KelvarnError::entry_not_found(req.entry_hash)));
        }
        auto made = core::generate_inclusion_proof(spine, *entry);
        if (!made) return std::unexpected(api_error_from_core(made.error()));
        return std::move(*made);
      });
  // An empty outer optional means the callback never ran, so an unknown spine is reported before
  // any entry error, even when the entry is unknown too.
  if (!proof) {
    return std::unexpected(api_error_from_core(KelvarnError::spine_not_found(req.spine_id)));
  }
  if (!*proof) return std::unexpected(std::move(proof->error()));
  return GenerateInclusionProofResult{std::move(**proof)};
}

// Uses only the proof, never the ledger, which is why its row takes no lock. A proof that fails
// the check is still a successful answer with valid false; only an error from
// verify_inclusion_proof becomes an ApiError.
ApiResult<VerifyInclusionProofResult> proof_verify_inclusion(const KelvarnApiService&,
                                                             VerifyInclusionProofRequest req) {
  auto valid = core::verify_inclusion_proof(req.proof);
  if (!valid) return std::unexpected(api_error_from_core(valid.error()));
  return VerifyInclusionProofResult{*valid,
                                    *valid ? "Proof verified" : "Proof verification failed"};
}

ApiResult<AnchorPublishResult> anchor_publish(const KelvarnApiService& svc,
                                              AnchorPublishRequest req) {
  // The write check runs before the spine is read, so its refusal comes ahead of any spine error.
  if (auto allowed = check_caller_may_write(svc, req.spine_id); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  core::KelvarnService& ledger = svc.ledger();
  auto state_hash = anchorable_tip(ledger, req.spine_id);
  if (!state_hash) return std::unexpected(std::move(state_hash.error()));
  std::string chain = core::anchor_target_name(req.anchor_target);
  auto entry_hash = append_anchor(ledger, req.spine_id,
                                  anchor_entry(req.anchor_target, req.tx_ref, req.block_height,
                                               req.anchor_timestamp, *state_hash));
  if (!entry_hash) return std::unexpected(std::move(entry_hash.error()));
  // Announced only when a publisher is set and the append succeeded, so a failed append publishes
  // nothing.
  if (core::GossipPublisher* gossip = ledger.gossip_publisher()) {
    core::GossipEvent event;
    event.kind = core::GossipEventKind::AnchorPublished;
    event.spine_id = req.spine_id;
    event.entry_hash = *entry_hash;
    event.chain = std::move(chain);
    gossip->publish(event);
  }
  return AnchorPublishResult{*entry_hash, *state_hash};
}

ApiResult<AnchorPublishBatchResult> anchor_publish_batch(const KelvarnApiService& svc,
                                                         AnchorPublishBatchRequest req) {
  core::KelvarnService& ledger = svc.ledger();
  // Fewer than two spines, an empty list included, is refused before any spine is touched. A spine
  // named twice is accepted and gets two anchors.
  if (req.spine_ids.size() < 2) {
    return std::unexpected(
        api_error_from_core(KelvarnError::internal("anchor_batch requires at least 2 spines")));
  }
  // Every spine is checked before anything is appended: a refused batch
  // appends nothing.
  std::vector<core::Hash32> leaves;
  leaves.reserve(req.spine_ids.size());
  // Write check and tip read run per spine in request order; the first refusal returns before any
  // append. A spine named twice contributes the same tip twice.
  for (const core::Uuid& id : req.spine_ids) {
    if (auto allowed = check_caller_may_write(svc, id); !allowed) {
      return std::unexpected(std::move(allowed.error()));
    }
    auto tip = anchorable_tip(ledger, id);
    if (!tip) return std::unexpected(std::move(tip.error()));
    leaves.push_back(*tip);
  }
  AnchorPublishBatchResult result;
  // The tree over the tips in request order. With tips a, b, c the root is H(H(a,b), H(c,c)): a
  // parent hashes its two children side by side and an odd last node is paired with itself.
  const core::MerkleTree tree(leaves);
  result.aggregate_root = tree.root();
  result.anchors.reserve(leaves.size());
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    auto proof = tree.proof(i);
    if (!proof) {
      return std::unexpected(
          api_error_from_core(KelvarnError::internal("proof generation failed")));
    }
    // Each anchor records the tip read before the batch, so a second anchor on the same spine
    // records a hash that is no longer the entry just before it.
    auto entry_hash = append_anchor(
        ledger, req.spine_ids[i],
        anchor_entry(req.anchor_target, req.tx_ref, req.block_height, req.anchor_timestamp,
                     leaves[i], result.aggregate_root, std::move(*proof)));
    if (!entry_hash) return std::unexpected(std::move(entry_hash.error()));
    result.anchors.push_back(PublishedAnchor{req.spine_ids[i], *entry_hash, leaves[i]});
  }
  return result;
}

// The named entry is looked up across all spines before the spine is read; it need not lie on the
// requested spine.
ApiResult<AnchorVerifyResult> anchor_verify(const KelvarnApiService& svc, AnchorVerifyRequest req) {
  core::KelvarnService& ledger = svc.ledger();
  core::EntryPtr named;
  if (req.anchor_entry_hash) named = ledger.store().get_entry(*req.anchor_entry_hash);
  auto verified = ledger.store().read_spine(
      req.spine_id, [&](const core::Spine& spine) -> ApiResult<AnchorVerifyResult> {
        core::Entry found;
        if (req.anchor_entry_hash) {
          if (!named) {
            return std::unexpected(
                api_error_from_core(KelvarnError::entry_not_found(*req.anchor_entry_hash)));
          }
          found = *named;
        } else {
          // Without a named hash the spine's most recent anchor is used; a spine with none yields
          // find_latest_anchor's error.
          auto latest = core::find_latest_anchor(spine);
          if (!latest) return std::unexpected(api_error_from_core(latest.error()));
          found = std::move(*latest);
        }
        const auto* anchor = found.entry_type.get_if<core::EntryType::PublicChainAnchor>();
        if (anchor == nullptr) {
          return std::unexpected(api_error_from_core(
              KelvarnError::invalid_entry_type("entry is not a PublicChainAnchor")));
        }
        AnchorVerifyResult result;
        // The anchor recorded the hash of the entry just before it.
        const std::uint64_t k = found.index;
        // found.index comes from the anchor entry but is applied to the requested spine. At 0 or
        // past that spine's entries, verified stays false: an anchor at index 5 checked on a
        // 2-entry spine gives k - 1 = 4, out of range; on an 8-entry spine position 4 holds that
        // spine's own entry, so the hashes differ.
        if (k > 0 && k - 1 < spine.entries.size()) {
          auto before = spine.entries[static_cast<std::size_t>(k - 1)]->known_hash();
          if (!before) return std::unexpected(api_error_from_core(before.error()));
          result.verified = *before == anchor->state_hash;
        }
        result.anchor_target = *anchor->anchor_target;
        result.state_hash = anchor->state_hash;
        result.tx_ref = anchor->tx_ref;
        result.block_height = anchor->block_height;
        result.anchor_timestamp = anchor->anchor_timestamp;
        // Set only when the anchor carries both a root and a proof; otherwise it stays empty and
        // the JSON writer leaves the key out, as skip_if_none marks.
        if (anchor->aggregate_root && anchor->inclusion_proof) {
          result.aggregate_verified =
              core::verify_merkle_proof(**anchor->inclusion_proof, *anchor->aggregate_root);
        }
        return result;
      });
  // When the spine is absent the callback never runs, so even a bad named hash is reported as
  // SpineNotFound.
  if (!verified) {
    return std::unexpected(api_error_from_core(KelvarnError::spine_not_found(req.spine_id)));
  }
  return std::move(*verified);
}

// A batch anchor's answer holds one anchor per spine.
std::size_t request_batch_items(const AnchorPublishBatchRequest& req) {
  return req.spine_ids.size();
}
// Ignores the request: the size answer_item_text gives for one PublishedAnchor built from a fresh
// v7 UUID and longest_hash() for both hashes, computed on the first call and reused after.
std::size_t largest_batch_answer_item(const AnchorPublishBatchRequest&) {
  static const std::size_t size =
      answer_item_text(PublishedAnchor{core::Uuid::new_v7(), longest_hash(), longest_hash()});
  return size;
}

namespace {

// Each row binds an operation to its JSON-RPC method, binary RPC name, lock mode, tool, cost
// estimate and depends_on. Only proof.verify_inclusion runs unlocked; both publishers take the
// write lock.
constexpr OperationRow kProofOperations[] = {
    operation<&proof_generate_inclusion>({.method = "proof.generate_inclusion",
                                          .rpc_name = "GenerateInclusionProof",
                                          .mode = LockMode::Read,
                                          .tool = core::tools::named("proof_generate_inclusion"),
                                          .cost = core::CostEstimate{10, "medium", 32768},
                                          .depends_on = "entry.append"}),
    operation<&proof_verify_inclusion>({.method = "proof.verify_inclusion",
                                        .rpc_name = "VerifyInclusionProof",
                                        .mode = LockMode::Unlocked,
                                        .tool = core::tools::named("proof_verify_inclusion"),
                                        .cost = core::CostEstimate{5, "medium", 16384}}),
    operation<&anchor_publish>({.method = "anchor.publish",
                                .rpc_name = "PublishAnchor",
                                .mode = LockMode::Write,
                                .tool = core::tools::named("anchor_publish"),
                                .cost = core::CostEstimate{2, "low", 8192},
                                .depends_on = "spine.create"}),
    operation<&anchor_publish_batch>({.method = "anchor.publish_batch",
                                      .rpc_name = "PublishAnchorBatch",
                                      .mode = LockMode::Write,
                                      .tool = core::tools::named("anchor_publish_batch"),
                                      .cost = core::CostEstimate{10, "medium", 65536},
                                      .depends_on = "spine.create"}),
    operation<&anchor_verify>({.method = "anchor.verify",
                               .rpc_name = "VerifyAnchor",
                               .mode = LockMode::Read,
                               .tool = core::tools::named("anchor_verify"),
                               .cost = core::CostEstimate{2, "low", 8192},
                               .depends_on = "anchor.publish"}),
};

}  // namespace

std::span<const OperationRow> proof_operations() {
  return kProofOperations;
}

}  // namespace kelvarn::api

namespace kelvarn::core::json {

// Results are only written.
template void ValueCodec<api::GenerateInclusionProofResult>::write(
    Writer&, const api::GenerateInclusionProofResult&);
template void ValueCodec<api::VerifyInclusionProofResult>::write(
    Writer&, const api::VerifyInclusionProofResult&);
template void ValueCodec<api::AnchorPublishResult>::write(Writer&, const api::AnchorPublishResult&);
template void ValueCodec<api::PublishedAnchor>::write(Writer&, const api::PublishedAnchor&);
template void ValueCodec<api::AnchorPublishBatchResult>::write(
    Writer&, const api::AnchorPublishBatchResult&);
template void ValueCodec<api::AnchorVerifyResult>::write(Writer&, const api::AnchorVerifyResult&);

}  // namespace kelvarn::core::json
