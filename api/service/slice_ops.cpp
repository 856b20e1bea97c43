/*
 * Anchors a slice of an origin spine on a waypoint spine, and checks a slice out of a waypoint
 * again. It also registers both operations as rows for the front ends. slice_anchor takes the
 * write lock twice: it reads the origin's tip hash under the first hold, then reads the waypoint's
 * attestation policy, asks the provider when the policy requires it, and appends a SliceAnchor
 * entry under the second. slice_checkout runs under the write lock its row makes the caller take.
 * It finds the slice's newest SliceAnchor, appends a SliceCheckout entry and records the checkout
 * in the ledger. Core errors reach the caller through api_error_from_core.
 */
#include "api/service/slice_ops.hpp"

#include "api/service/operation_impl.hpp"
#include "api/service/reserved.hpp"
#include "core/json/record_impl.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/values/clock.hpp"
#include "core/runtime/deadline.hpp"
#include "core/service/ledger_helpers.hpp"

namespace kelvarn::api {
namespace {

using core::KelvarnError;

// This name is used both to ask whether the waypoint's policy requires attestation and as the
// operation named in the attestation request.
constexpr std::string_view kAnchorOperation = "anchor";

// Asks the provider, within the deadline; a provider that fails, throws or
// does not answer in time is a failure of the call.
asio::awaitable<core::Result<core::AttestationAnswer>> ask_provider(
    core::AttestationProvider& provider, core::AttestationRequest request,
    std::chrono::milliseconds deadline) {
  // This stays empty when before_deadline gives up, and the check below treats an empty value as
  // the deadline having passed.
  std::optional<core::Result<core::AttestationAnswer>> answer;
  try {
    // The deadline is made absolute once, from the steady clock, before the provider's coroutine
    // starts.
    answer = co_await core::before_deadline(std::chrono::steady_clock::now() + deadline,
                                            provider.attest(std::move(request)));
  } catch (const std::exception& e) {
    // An exception thrown by the provider becomes an IPC read error carrying the exception's
    // message, so it never escapes the coroutine.
    co_return std::unexpected(KelvarnError::ipc(core::IpcPhase::read(), e.what()));
  }
  if (!answer) {
    // With a 500 ms deadline, for example, the message reads "attestation provider did not answer
    // within 500 ms".
    co_return std::unexpected(KelvarnError::ipc(
        core::IpcPhase::read(),
        fmt::format("attestation provider did not answer within {} ms", deadline.count())));
  }
  // The provider's own result, approval or failure, is passed on unchanged.
  co_return std::move(*answer);
}

}  // namespace

asio::awaitable<ApiResult<AnchorSliceResult>> slice_anchor(KelvarnApiService svc,
                                                           AnchorSliceRequest req) {
  core::KelvarnService& ledger = svc.ledger();
  // This is declared outside the block so that the hash read under the first hold outlives it.
  core::Hash32 origin_entry{};
  {
    // The first hold ends with this block's scope, before the second is taken.
    auto first = co_await svc.lock().write();
    // Permission is checked against the waypoint spine, which is the one appended to, not the
    // origin.
    if (auto allowed = check_caller_may_write(svc, req.waypoint_spine_id); !allowed) {
      co_return std::unexpected(std::move(allowed.error()));
    }
    // An empty tip pointer is refused as an invalid request naming the origin spine.
    core::EntryPtr tip = ledger.get_tip(req.origin_spine_id);
    if (!tip) {
      co_return std::unexpected(ApiError::invalid_request(
          fmt::format("origin spine {} has no entries", req.origin_spine_id.to_string())));
    }
    // Taking the tip's hash can itself fail, and that core error is converted for the API.
    auto hash = tip->known_hash();
    if (!hash) co_return std::unexpected(api_error_from_core(hash.error()));
    origin_entry = *hash;
  }
  // Another writer may come between the two holds; the origin entry stays the
  // one read under the first.
  auto second = co_await svc.lock().write();
  // The spine's own waypoint config is used when it is set, otherwise the default WaypointConfig's
  // policy; an empty result means the waypoint spine was not found.
  auto policy = ledger.store().read_spine(req.waypoint_spine_id, [](const core::Spine& spine) {
    return spine.config.waypoint_config ? spine.config.waypoint_config->operation_attestation
                                        : core::WaypointConfig{}.operation_attestation;
  });
  if (!policy) {
    co_return std::unexpected(
        api_error_from_core(KelvarnError::spine_not_found(req.waypoint_spine_id)));
  }
  // The attestation steps run only when the policy requires attestation for "anchor"; otherwise
  // the entry is appended directly.
  if (core::attestation_required(*policy, kAnchorOperation)) {
    std::shared_ptr<core::AttestationProvider> provider = ledger.attestation_provider();
    // If attestation is required but no provider is attached, the call is refused as a missing
    // capability rather than the anchor being appended unattested.
    if (!provider) {
      co_return std::unexpected(api_error_from_core(KelvarnError::capability_unavailable(
          "Attestation provider not available (discover via capability 'attestation')")));
    }
    core::AttestationRequest request{std::string(kAnchorOperation), req.waypoint_spine_id,
                                     req.slice_id, std::nullopt};
    auto answer = co_await ask_provider(*provider, std::move(request), svc.attestation_deadline());
    if (!answer) co_return std::unexpected(api_error_from_core(answer.error()));
    // A refusal uses the provider's reason when it gives one, and "Attestation denied" otherwise.
    if (!answer->approved) {
      co_return std::unexpected(api_error_from_core(KelvarnError::capability_provider(
          "attestation", answer->reason.value_or("Attestation denied"))));
    }
  }
  // The entry records the slice id, the origin spine and the origin tip hash taken under the first
  // hold.
  auto entry = ledger.build_entry(req.waypoint_spine_id,
                                  core::EntryType(core::EntryType::SliceAnchor{
                                      req.slice_id, req.origin_spine_id, origin_entry}));
  if (!entry) co_return std::unexpected(api_error_from_core(entry.error()));
  // The hash returned by the append is the new anchor entry's hash, which becomes the result.
  auto hash = ledger.append_entry(req.waypoint_spine_id, std::move(*entry));
  if (!hash) co_return std::unexpected(api_error_from_core(hash.error()));
  co_return AnchorSliceResult{*hash};
}

// This takes no lock itself; its row's Write mode means the caller already holds the write lock.
ApiResult<CheckoutSliceResult> slice_checkout(const KelvarnApiService& svc,
                                              CheckoutSliceRequest req) {
  if (auto allowed = check_caller_may_write(svc, req.waypoint_spine_id); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  core::KelvarnService& ledger = svc.ledger();
  // Each checkout gets a new session id, which goes into both the entry and the checkout record.
  const core::Uuid session_id = core::Uuid::new_v7();
  struct Source {
    core::EntryPtr entry;
    core::Did owner;
  };
  // The whole waypoint spine is searched, newest entry first.
  auto source = ledger.store().read_spine(
      req.waypoint_spine_id, [&](const core::Spine& spine) -> std::optional<Source> {
        // The search is bounded by whichever is smaller, the height or the number of stored
        // entries; with height 5 and 5 entries, for example, it looks at indices 0 to 4.
        const auto held =
            static_cast<std::size_t>(std::min<std::uint64_t>(spine.height, spine.entries.size()));
        // This is the newest index below held whose entry is a SliceAnchor for the requested
        // slice.
        const auto at = spine.entries.find_last_before(held, [&](const core::EntryPtr& e) {
          const auto* anchor = e->entry_type.get_if<core::EntryType::SliceAnchor>();
          return anchor != nullptr && anchor->slice_id == req.slice_id;
        });
        // A spine with no matching anchor yields an empty inner value, while a missing spine
        // leaves the outer value empty; both are refused below with the same message.
        if (!at) return std::nullopt;
        return Source{spine.entries[*at], spine.owner};
      });
  if (!source || !*source) {
    return std::unexpected(ApiError::invalid_request(
        fmt::format("no anchored slice {} found on waypoint {}", req.slice_id.to_string(),
                    req.waypoint_spine_id.to_string())));
  }
  // This reference points into source, which lives until the function returns.
  const core::EntryPtr& anchor = (*source)->entry;
  auto source_hash = anchor->known_hash();
  if (!source_hash) return std::unexpected(api_error_from_core(source_hash.error()));

  // The checkout gets a new slice id of its own, separate from the requested one; it is tied to
  // the anchor through the anchor entry's hash.
  const core::Uuid slice_id = core::Uuid::new_v7();
  auto entry = ledger.build_entry(req.waypoint_spine_id,
                                  core::EntryType(core::EntryType::SliceCheckout{
                                      slice_id, *source_hash, session_id, req.requester}));
  if (!entry) return std::unexpected(api_error_from_core(entry.error()));
  auto hash = ledger.append_entry(req.waypoint_spine_id, std::move(*entry));
  if (!hash) return std::unexpected(api_error_from_core(hash.error()));
  // The checkout is recorded only after the append has succeeded, so a failed append records
  // nothing. The record holds the requester, the waypoint's owner, the anchor's hash and index,
  // the session and the current time.
  ledger.record_checkout(slice_id, core::SliceCheckoutRecord{
                                       req.requester, (*source)->owner, req.waypoint_spine_id,
                                       *source_hash, anchor->index, session_id, core::now_nanos()});
  // The checkout entry is the waypoint's tip now: the write lock is held.
  return CheckoutSliceResult{true, *hash};
}

namespace {

// SelfWriteTwice matches slice_anchor taking the lock itself twice, and Write means slice_checkout
// runs under the caller's lock.
constexpr OperationRow kSliceOperations[] = {
    operation<&slice_anchor>({.method = "slice.anchor",
                              .rpc_name = "AnchorSlice",
                              .mode = LockMode::SelfWriteTwice,
                              .tool = core::tools::named("slice_anchor"),
                              .depends_on = "spine.create"}),
    operation<&slice_checkout>({.method = "slice.checkout",
                                .rpc_name = "CheckoutSlice",
                                .mode = LockMode::Write,
                                .tool = core::tools::named("slice_checkout")}),
};

}  // namespace

// The table has static storage, so the span returned here stays valid for the life of the program.
std::span<const OperationRow> slice_operations() {
  return kSliceOperations;
}

}  // namespace kelvarn::api

namespace kelvarn::core::json {

// Results are only written.
template void ValueCodec<api::AnchorSliceResult>::write(Writer&, const api::AnchorSliceResult&);
// These explicit instantiations pair with the extern template declarations in slice_ops.hpp, so
// the write code is emitted in this translation unit alone.
template void ValueCodec<api::CheckoutSliceResult>::write(Writer&, const api::CheckoutSliceResult&);

}  // namespace kelvarn::core::json
