/*
 * Implements the spine operations as free functions over the service's ledger and its store. Each
 * one checks its request, calls the ledger and maps core errors to ApiError. Most reads use
 * read_spine with a callback that picks out only the fields the result needs; spine_get is the
 * exception and answers the whole spine. kSpineOperations pairs each function with its method
 * name, RPC name, lock mode, tool and cost, and spine_operations hands that table out. The result
 * codecs are instantiated here for writing only.
 */
#include "api/service/spine_ops.hpp"

#include "api/service/operation_impl.hpp"
#include "core/json/record_impl.hpp"

#include <utility>

#include <fmt/format.h>

namespace kelvarn::api {

using core::KelvarnError;

ApiResult<CreateSpineResult> spine_create(const KelvarnApiService& svc, CreateSpineRequest req) {
  // The reserved-owner check runs first, so a request naming one of the service's own identities
  // is refused before any spine is created.
  if (auto allowed = check_owner_not_reserved(req.owner.view()); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  core::KelvarnService& ledger = svc.ledger();
  core::Did owner = std::move(req.owner);
  std::optional<std::string> name = std::move(req.name);
  // On a repeat call for the same owner this yields the existing spine's id, and the new name is
  // not applied.
  auto id = ledger.create_spine(std::move(owner), std::move(name));
  if (!id) return std::unexpected(api_error_from_core(id.error()));
  auto genesis =
      ledger.store().read_spine(*id, [](const core::Spine& spine) { return spine.genesis; });
  // If the new id's spine cannot be read back, the call fails as not found instead of answering a
  // zero genesis hash.
  if (!genesis) return std::unexpected(ApiError::spine_not_found(id->to_string()));
  return CreateSpineResult{*id, *genesis};
}

ApiResult<GetSpineResult> spine_get(const KelvarnApiService& svc, GetSpineRequest req) {
  core::KelvarnService& ledger = svc.ledger();
  // An unknown id is answered with found = false and no spine; this function never returns an
  // error.
  auto spine = ledger.store().get_spine(req.spine_id);
  GetSpineResult result;
  result.found = spine.has_value();
  result.spine = std::move(spine);
  return result;
}

ApiResult<ListSpinesResult> spine_list(const KelvarnApiService& svc, ListSpinesRequest) {
  core::KelvarnService& ledger = svc.ledger();
  ListSpinesResult result;
  result.spine_ids = ledger.store().list_spine_ids();
  // count is just the size of the id list, so the two always agree.
  result.count = result.spine_ids.size();
  return result;
}

ApiResult<SpineStatusResult> spine_status(const KelvarnApiService& svc, SpineStatusRequest req) {
  // Read in place, with the sessions taken through the spine's index of its
  // session commits: the work follows the number of sessions, not the height.
  auto status = svc.ledger().store().read_spine(req.spine_id, [](const core::Spine& spine) {
    SpineStatusResult result;
    result.spine_id = spine.id;
    result.name = spine.name;
    result.owner = spine.owner;
    result.state = spine.state;
    result.entry_count = spine.height;
    result.tip_hash = spine.tip;
    result.genesis_hash = spine.genesis;
    result.created_at = spine.created_at;
    result.updated_at = spine.updated_at;
    result.sessions = spine.sessions_newest_first();
    result.session_count = result.sessions.size();
    return result;
  });
  // Only a missing spine fails; the callback itself returns a result on every path.
  if (!status) return std::unexpected(ApiError::spine_not_found(req.spine_id.to_string()));
  return std::move(*status);
}

ApiResult<SealSpineResult> spine_seal(const KelvarnApiService& svc, SealSpineRequest req) {
  core::KelvarnService& ledger = svc.ledger();
  // The owner is read in place; the seal copies the spine once, to append to.
  auto owner =
      ledger.store().read_spine(req.spine_id, [](const core::Spine& spine) { return spine.owner; });
  // Existence is checked first, so an unknown spine reports not found whatever sealer is named.
  if (!owner)
    return std::unexpected(api_error_from_core(KelvarnError::spine_not_found(req.spine_id)));

  // The service's own identities own its system spines; naming one as the
  // sealer must not close them.
  if (is_reserved_did(req.sealer.view())) {
    // Checked before ownership, so a reserved identity gets this refusal even when it owns the
    // spine, as a system ledger's owner does.
    return std::unexpected(ApiError::permission_denied(
        fmt::format("sealer {} is reserved for the service", req.sealer.view())));
  }
  // Any other sealer is refused. Both refusals return before seal_spine, so nothing is appended.
  if (req.sealer != *owner) {
    return std::unexpected(ApiError::permission_denied(fmt::format(
        "sealer {} is not the owner of spine {}", req.sealer.view(), req.spine_id.to_string())));
  }

  // Announces the seal itself, not its entry.
  auto seal_hash = ledger.seal_spine(req.spine_id, std::move(req.reason));
  // Ledger refusals, such as a spine that is already sealed, are mapped from the core error.
  if (!seal_hash) return std::unexpected(api_error_from_core(seal_hash.error()));
  return SealSpineResult{true, *seal_hash};
}

namespace {

// Create and seal take the write lock and the rest take the read lock. spine.status sets no cost,
// so it keeps the row's default.
constexpr OperationRow kSpineOperations[] = {
    operation<&spine_create>({.method = "spine.create",
                              .rpc_name = "CreateSpine",
                              .mode = LockMode::Write,
                              .tool = core::tools::named("spine_create"),
                              .cost = core::CostEstimate{1, "low", 4096}}),
    operation<&spine_get>({.method = "spine.get",
                           .rpc_name = "GetSpine",
                           .mode = LockMode::Read,
                           .tool = core::tools::named("spine_get"),
                           .cost = core::CostEstimate{1, "low", 2048}}),
    operation<&spine_list>({.method = "spine.list",
                            .rpc_name = "ListSpines",
                            .mode = LockMode::Read,
                            .tool = core::tools::named("spine_list"),
                            .cost = core::CostEstimate{2, "low", 4096}}),
    operation<&spine_status>({.method = "spine.status",
                              .rpc_name = "SpineStatus",
                              .mode = LockMode::Read,
                              .tool = core::tools::named("spine_status")}),
    operation<&spine_seal>({.method = "spine.seal",
                            .rpc_name = "SealSpine",
                            .mode = LockMode::Write,
                            .tool = core::tools::named("spine_seal"),
                            .cost = core::CostEstimate{1, "low", 2048}}),
};

}  // namespace

std::span<const OperationRow> spine_operations() {
  // The table has static storage, so the span stays valid for the life of the program.
  return kSpineOperations;
}

}  // namespace kelvarn::api

namespace kelvarn::core::json {

// Results are only written.
template void ValueCodec<api::CreateSpineResult>::write(Writer&, const api::CreateSpineResult&);
// Each line pairs with an extern template declaration in the header, so these codecs are compiled
// in this unit rather than in every file that includes the header.
template void ValueCodec<api::GetSpineResult>::write(Writer&, const api::GetSpineResult&);
template void ValueCodec<api::ListSpinesResult>::write(Writer&, const api::ListSpinesResult&);
template void ValueCodec<api::SpineStatusResult>::write(Writer&, const api::SpineStatusResult&);
template void ValueCodec<api::SealSpineResult>::write(Writer&, const api::SealSpineResult&);

}  // namespace kelvarn::core::json
