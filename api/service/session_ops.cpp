#include "api/service/session_ops.hpp"

#include "api/service/operation_impl.hpp"
#include "api/service/reserved.hpp"
#include "core/json/record_impl.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "api/service/entry_signing.hpp"
#include "api/service/permanence_ops.hpp"
#include "blake3.h"
#include "core/log_targets.hpp"
#include "core/values/clock.hpp"

namespace kelvarn::api {
namespace {

// The entries of a spine that a dehydration covers: positions [from, to) of
// its entry list, which the copy shares with the stored spine.
struct SessionRange {
  core::EntryList entries;
  std::size_t from = 0;
  std::size_t to = 0;
};

// The position after the spine's last SessionCommit below `held`, found
// through its index of session commits; 0 when it has none.
std::size_t after_last_session_commit(const core::Spine& spine, std::size_t held) {
  for (std::size_t k = spine.session_commits.size(); k-- > 0;) {
    const std::uint64_t pos = spine.session_commits[k];
    // A position that names no session commit (a spine assembled field by
    // field) is passed over rather than trusted.
    if (pos >= held || !spine.entries[pos]) continue;
    if (spine.entries[pos]->entry_type.is<core::EntryType::SessionCommit>()) return pos + 1;
  }
  return 0;
}

}  // namespace

asio::awaitable<ApiResult<DehydrateSessionResult>> session_dehydrate(KelvarnApiService svc,
                                                                     DehydrateSessionRequest req) {
  std::optional<SessionRange> range;
  {
    auto guard = co_await svc.lock().read();
    range = svc.ledger().store().read_spine(req.spine_id, [](const core::Spine& spine) {
      const auto held =
          static_cast<std::size_t>(std::min<std::uint64_t>(spine.height, spine.entries.size()));
      return SessionRange{spine.entries, after_last_session_commit(spine, held), held};
    });
  }
  if (!range) co_return std::unexpected(ApiError::spine_not_found(req.spine_id.to_string()));

  // Hashed without the lock: the range is a copy, and stored entries carry
  // their hashes.
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, req.session_id.bytes.data(), req.session_id.bytes.size());
  blake3_hasher_update(&hasher, req.spine_id.bytes.data(), req.spine_id.bytes.size());
  std::optional<core::KelvarnError> failure;
  range->entries.for_each_in(range->from, range->to, [&](const core::EntryPtr& entry) {
    if (failure) return;
    auto hash = entry->known_hash();
    if (!hash) {
      failure = hash.error();
      return;
    }
    blake3_hasher_update(&hasher, hash->data(), hash->size());
  });
  if (failure) co_return std::unexpected(ApiError::internal("entry hash: " + failure->to_string()));

  DehydrateSessionResult result;
  blake3_hasher_finalize(&hasher, result.session_hash.data(), result.session_hash.size());
  result.spine_id = req.spine_id;
  result.session_id = req.session_id;
  result.entry_count = range->to - range->from;
  result.committer = std::move(req.committer);
  result.session_type = req.session_type.value_or("session");
  core::logs::integration_ops().debug(
      "session.dehydrate complete spine_id={} session_id={} entry_count={}",
      req.spine_id.to_string(), req.session_id.to_string(), result.entry_count);
  result.dehydrated_at = core::now_nanos();
  co_return result;
}

asio::awaitable<ApiResult<CommitSessionResult>> session_commit(KelvarnApiService svc,
                                                               CommitSessionRequest req) {
  if (auto allowed = check_caller_may_write(svc, req.spine_id); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  core::KelvarnService& ledger = svc.ledger();
  auto entry = ledger.build_entry(
      req.spine_id, core::EntryType(core::EntryType::SessionCommit{
                        req.session_id, req.session_hash, req.vertex_count, req.committer}));
  if (!entry) co_return std::unexpected(api_error_from_core(entry.error()));

  CommitSessionResult result;
  // The signer's call runs under the write lock like the rest.
  if (std::shared_ptr<Signer> signer = svc.signer()) {
    auto signed_ok = co_await sign_entry(*signer, *entry);
    if (!signed_ok) co_return std::unexpected(std::move(signed_ok.error()));
    const std::string* signature = entry->metadata.get(kSignatureKey);
    if (signature != nullptr) result.spirex_signature = *signature;
  }

  // The append checks that the entry carries the next index and the lock is
  // held throughout, so the entry's own index and timestamp are the spine's
  // last after the append.
  result.index = entry->index;
  result.committed_at = entry->timestamp;
  auto hash = ledger.append_entry(req.spine_id, std::move(*entry));
  if (!hash) co_return std::unexpected(api_error_from_core(hash.error()));
  result.spine_id = req.spine_id;
  result.commit_hash = *hash;
  result.session_id = req.session_id;
  result.merkle_root = req.session_hash;
  result.vertex_count = req.vertex_count;
  result.committer = std::move(req.committer);
  co_return result;
}

ApiResult<CommitBraidResult> braid_commit(const KelvarnApiService& svc, CommitBraidRequest req) {
  if (auto allowed = check_caller_may_write(svc, req.spine_id); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  core::KelvarnService& ledger = svc.ledger();
  auto entry = ledger.build_entry(req.spine_id, core::EntryType(core::EntryType::BraidCommit{
                                                    req.braid_id, req.braid_hash, req.braid_hash}));
  if (!entry) return std::unexpected(api_error_from_core(entry.error()));
  const std::uint64_t index = entry->index;
  auto hash = ledger.append_entry(req.spine_id, std::move(*entry));
  if (!hash) return std::unexpected(api_error_from_core(hash.error()));
  // After the append's own CasHave.
  if (core::GossipPublisher* gossip = ledger.gossip_publisher()) {
    core::GossipEvent event;
    event.kind = core::GossipEventKind::BraidHead;
    event.spine_id = req.spine_id;
    event.entry_hash = *hash;
    event.height = index;
    event.subject_hash = req.braid_hash;
    gossip->publish(event);
  }
  return CommitBraidResult{*hash, index};
}

// The answer names the request's committer, among values of bounded length
// (a signature aside, which the envelope's room covers).
std::size_t request_echoed_answer_text(const CommitSessionRequest& req) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  CommitSessionResult longest{req.spine_id, longest_hash(), kMax,
                              kMax,         req.session_id, longest_hash(),
                              kMax,         req.committer,  std::nullopt};
  return answer_item_text(longest);
}

namespace {

constexpr OperationRow kSessionOperations[] = {
    operation<&session_dehydrate>({.method = "session.dehydrate",
                                   .rpc_name = "DehydrateSession",
                                   .mode = LockMode::SelfReadThenUnlocked,
                                   .tool = core::tools::named("session_dehydrate"),
                                   .cost = core::CostEstimate{5, "medium", 32768},
                                   .depends_on = "spine.create"}),
    operation<&session_commit>({.method = "session.commit",
                                .rpc_name = "CommitSession",
                                .mode = LockMode::Write,
                                .tool = core::tools::named("session_commit"),
                                .cost = core::CostEstimate{5, "medium", 16384},
                                .depends_on = "spine.create"}),
    operation<&braid_commit>({.method = "braid.commit",
                              .rpc_name = "CommitBraid",
                              .mode = LockMode::Write,
                              .tool = core::tools::named("braid_commit"),
                              .cost = core::CostEstimate{5, "medium", 16384},
                              .depends_on = "spine.create"}),
    // Served on JSON-RPC only.
    operation<&permanence_commit_session>(
        {.method = "permanence.commit_session", .mode = LockMode::SelfWriteTwice}),
    operation<&permanence_verify_commit>(
        {.method = "permanence.verify_commit", .mode = LockMode::Read}),
    operation<&permanence_get_commit>({.method = "permanence.get_commit", .mode = LockMode::Read}),
};

}  // namespace

std::span<const OperationRow> session_operations() {
  return kSessionOperations;
}

}  // namespace kelvarn::api

namespace kelvarn::core::json {

// Results are only written.
template void ValueCodec<api::DehydrateSessionResult>::write(Writer&,
                                                             const api::DehydrateSessionResult&);
template void ValueCodec<api::CommitSessionResult>::write(Writer&, const api::CommitSessionResult&);
template void ValueCodec<api::CommitBraidResult>::write(Writer&, const api::CommitBraidResult&);

}  // namespace kelvarn::core::json
