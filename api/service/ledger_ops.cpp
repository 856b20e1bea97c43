/*
 * Runs the bond and trust ledger operations and lists them as operation rows. The two writes,
 * bond_ledger_store and trust_anchor, are coroutines that take their ledger's mutex and append
 * through the core service's append_to_ledger; the store then updates the bond index. The reads
 * answer from the bond index, from a copied trust spine or from the spine's height, without any
 * ledger mutex. kLedgerOperations binds each function to its method name, lock mode, tool, cost
 * and dependency, and the result codecs' write functions are instantiated at the end.
 */
#include "api/service/ledger_ops.hpp"

#include "api/service/operation_impl.hpp"
#include "api/service/reserved.hpp"
#include "core/json/record_impl.hpp"

#include <optional>
#include <utility>

#include "api/service/spine_ops.hpp"
#include "core/service/ledger_helpers.hpp"

namespace kelvarn::api {
namespace {

using core::EntryType;
using core::SystemLedger;

// The system spines must lie in the namespace that spine.seal refuses, so no
// caller can close a ledger of the service.
static_assert(is_reserved_did(core::system_ledger_identity(SystemLedger::Bond).owner));
static_assert(is_reserved_did(core::system_ledger_identity(SystemLedger::Trust).owner));

// Only these three variants count as trust events; any other type is refused before the trust
// mutex is taken or the spine is touched.
bool is_trust_event(const EntryType& type) {
  return type.is<EntryType::KeyExchange>() || type.is<EntryType::TrustIssuerRegistration>() ||
         type.is<EntryType::TokenVerificationCrossGate>();
}

// The trust-ledger spine as it is stored now; none while the ledger has none.
std::optional<core::Spine> trust_spine(const KelvarnApiService& svc) {
  core::KelvarnService& ledger = svc.ledger();
  const auto id = ledger.ledger_spine(SystemLedger::Trust);
  // No spine id means nothing was ever appended to the trust ledger, so there is nothing to copy.
  if (!id) return std::nullopt;
  return ledger.store().get_spine(*id);
}

}  // namespace

asio::awaitable<ApiResult<BondLedgerStoreResult>> bond_ledger_store(KelvarnApiService svc,
                                                                    BondLedgerStoreRequest req) {
  core::KelvarnService& ledger = svc.ledger();
  // The permit lives in `held` until the coroutine returns, so the append and the index update
  // below happen as one step with respect to other stores on the bond ledger.
  auto held = co_await ledger.ledger_mutex(SystemLedger::Bond).acquire();
  auto appended = ledger.append_to_ledger(
      SystemLedger::Bond, EntryType(EntryType::BondLedgerRecord{req.bond_id, req.data}));
  // Returning here, before put_bond, leaves the index with its previous value for this id when the
  // append fails.
  if (!appended) co_return std::unexpected(api_error_from_core(appended.error()));
  // The index follows the spine, still under the ledger's mutex: of two
  // stores under one id, the index keeps the one appended last.
  ledger.put_bond(std::move(req.bond_id), std::move(req.data));
  co_return BondLedgerStoreResult{};
}

ApiResult<BondLedgerRetrieveResult> bond_ledger_retrieve(const KelvarnApiService& svc,
                                                         BondLedgerRetrieveRequest req) {
  auto data = svc.ledger().bond(req.bond_id);
  // An id never stored reads back as JSON null, the same as an id whose stored value was null.
  return BondLedgerRetrieveResult{data ? std::move(*data) : nlohmann::json(nullptr)};
}

ApiResult<BondLedgerListResult> bond_ledger_list(const KelvarnApiService& svc,
                                                 BondLedgerListRequest) {
  return BondLedgerListResult{svc.ledger().bond_ids()};
}

asio::awaitable<ApiResult<TrustAnchorResult>> trust_anchor(KelvarnApiService svc,
                                                           TrustAnchorRequest req) {
  // Checked before the mutex is awaited, so a refused type never waits on other anchors and never
  // creates the trust spine.
  if (!is_trust_event(req.entry_type)) {
    co_return std::unexpected(api_error_from_core(
        core::KelvarnError::internal("trust.anchor requires a trust-domain entry type")));
  }
  core::KelvarnService& ledger = svc.ledger();
  auto held = co_await ledger.ledger_mutex(SystemLedger::Trust).acquire();
  auto appended = ledger.append_to_ledger(SystemLedger::Trust, std::move(req.entry_type));
  if (!appended) co_return std::unexpected(api_error_from_core(appended.error()));
  // The index counts the genesis entry, so the first anchored event reports index 1.
  co_return TrustAnchorResult{appended->hash, appended->index};
}

ApiResult<TrustQueryResult> trust_query(const KelvarnApiService& svc, TrustQueryRequest req) {
  TrustQueryResult result;
  // A copy shares the entries; the walk holds no store lock.
  const auto spine = trust_spine(svc);
  // Without a trust spine the answer is an empty event list, not an error.
  if (!spine) return result;
  for (const core::EntryPtr& entry : spine->entries) {
    if (core::entry_involves_gate(*entry, req.gate_did.view())) {
      // Matching is left to entry_involves_gate; kept entries stay in spine order, so one event
      // naming the gate twice is still listed once.
      result.events.push_back(entry->entry_type);
    }
  }
  return result;
}

ApiResult<TrustEventCountResult> trust_event_count(const KelvarnApiService& svc,
                                                   TrustEventCountRequest) {
  core::KelvarnService& ledger = svc.ledger();
  const auto id = ledger.ledger_spine(SystemLedger::Trust);
  if (!id) return TrustEventCountResult{};
  const auto height =
      ledger.store().read_spine(*id, [](const core::Spine& spine) { return spine.height; });
  // The height includes the genesis entry, so genesis plus three anchors gives height 4 and count
  // 3. A missing height or a height of 0 gives 0 instead of wrapping below zero.
  return TrustEventCountResult{height && *height > 0 ? *height - 1 : 0};
}

namespace {

// Only the two writes use ReadPlusLedgerMutex, and each read names the write it relies on in
// depends_on.
constexpr OperationRow kLedgerOperations[] = {
    operation<&bond_ledger_store>({.method = "bonding.ledger.store",
                                   .rpc_name = "BondLedgerStore",
                                   .mode = LockMode::ReadPlusLedgerMutex,
                                   .tool = core::tools::named("bonding_ledger_store"),
                                   .cost = core::CostEstimate{2, "low", 8192}}),
    operation<&bond_ledger_retrieve>({.method = "bonding.ledger.retrieve",
                                      .rpc_name = "BondLedgerRetrieve",
                                      .mode = LockMode::Read,
                                      .tool = core::tools::named("bonding_ledger_retrieve"),
                                      .cost = core::CostEstimate{1, "low", 4096},
                                      .depends_on = "bonding.ledger.store"}),
    operation<&bond_ledger_list>({.method = "bonding.ledger.list",
                                  .rpc_name = "BondLedgerList",
                                  .mode = LockMode::Read,
                                  .tool = core::tools::named("bonding_ledger_list"),
                                  .cost = core::CostEstimate{1, "low", 4096},
                                  .depends_on = "bonding.ledger.store"}),
    operation<&trust_anchor>({.method = "trust.anchor",
                              .rpc_name = "TrustAnchor",
                              .mode = LockMode::ReadPlusLedgerMutex,
                              .tool = core::tools::named("trust_anchor"),
                              .cost = core::CostEstimate{2, "low", 8192}}),
    operation<&trust_query>({.method = "trust.query",
                             .rpc_name = "TrustQuery",
                             .mode = LockMode::Read,
                             .tool = core::tools::named("trust_query"),
                             .cost = core::CostEstimate{5, "low", 16384},
                             .depends_on = "trust.anchor"}),
    operation<&trust_event_count>({.method = "trust.event_count",
                                   .rpc_name = "TrustEventCount",
                                   .mode = LockMode::Read,
                                   .tool = core::tools::named("trust_event_count"),
                                   .cost = core::CostEstimate{1, "low", 4096},
                                   .depends_on = "trust.anchor"}),
};

}  // namespace

std::span<const OperationRow> ledger_operations() {
  // The span views a static array, so the rows live as long as the program and lookups can keep
  // pointers into it.
  return kLedgerOperations;
}

}  // namespace kelvarn::api

namespace kelvarn::core::json {

// Results are only written.
template void ValueCodec<api::BondLedgerStoreResult>::write(Writer&,
                                                            const api::BondLedgerStoreResult&);
// Each write instantiation here supplies the definition that the header's extern template
// declarations stop other files from compiling themselves.
template void ValueCodec<api::BondLedgerRetrieveResult>::write(
    Writer&, const api::BondLedgerRetrieveResult&);
template void ValueCodec<api::BondLedgerListResult>::write(Writer&,
                                                           const api::BondLedgerListResult&);
template void ValueCodec<api::TrustAnchorResult>::write(Writer&, const api::TrustAnchorResult&);
template void ValueCodec<api::TrustQueryResult>::write(Writer&, const api::TrustQueryResult&);
template void ValueCodec<api::TrustEventCountResult>::write(Writer&,
                                                            const api::TrustEventCountResult&);

}  // namespace kelvarn::core::json
