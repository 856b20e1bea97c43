#pragma once
// The bond and trust ledger operations that both front ends run. Each ledger
// lives on a system spine of the service's own, created by its first append;
// bond data is also kept in the bond index, from which it is read back.
//
// All six run under the service lock held for reading. Appends to one ledger
// are serialised by that ledger's own mutex, taken after the service lock, so
// concurrent stores create one spine and append at consecutive indexes.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/requests/ledger_requests.hpp"
#include "api/service/api_error.hpp"
#include "api/service/kelvarn_api_service.hpp"
#include "core/json/codecs.hpp"
#include "core/json/nlohmann.hpp"
#include "core/types/entry_type.hpp"

namespace kelvarn::api {

struct BondLedgerStoreResult {
  std::string status = "stored";
};

struct BondLedgerRetrieveResult {
  nlohmann::json data;  // null for a bond id never stored
};

struct BondLedgerListResult {
  std::vector<std::string> bonds;
};

struct TrustAnchorResult {
  core::Hash32 entry_hash{};
  std::uint64_t index = 0;
};

struct TrustQueryResult {
  std::vector<core::EntryType> events;
};

struct TrustEventCountResult {
  std::uint64_t count = 0;
};

// "bonding.ledger.store": appends a BondLedgerRecord to the bond-ledger spine,
// then records the data in the bond index, replacing an earlier value. A
// failed append leaves the index unchanged.
asio::awaitable<ApiResult<BondLedgerStoreResult>> bond_ledger_store(KelvarnApiService svc,
                                                                    BondLedgerStoreRequest req);
// "bonding.ledger.retrieve": the data last stored under the id, or null.
ApiResult<BondLedgerRetrieveResult> bond_ledger_retrieve(const KelvarnApiService& svc,
                                                         BondLedgerRetrieveRequest req);
// "bonding.ledger.list": every stored bond id once, in ascending byte order.
ApiResult<BondLedgerListResult> bond_ledger_list(const KelvarnApiService& svc,
                                                 BondLedgerListRequest req);
// "trust.anchor": appends a KeyExchange, TrustIssuerRegistration or
// TokenVerificationCrossGate entry to the trust-ledger spine; any other entry
// type is refused before the spine is touched.
asio::awaitable<ApiResult<TrustAnchorResult>> trust_anchor(KelvarnApiService svc,
                                                           TrustAnchorRequest req);
// "trust.query": the entry types of the trust events that name the gate, in
// spine order; none while the trust ledger has no spine.
ApiResult<TrustQueryResult> trust_query(const KelvarnApiService& svc, TrustQueryRequest req);
// "trust.event_count": the trust events recorded (the genesis entry is not one).
ApiResult<TrustEventCountResult> trust_event_count(const KelvarnApiService& svc,
                                                   TrustEventCountRequest req);

}  // namespace kelvarn::api

namespace kelvarn::core::json {

// Fields in the order the binary RPC writes them; JSON-RPC sorts them.
template <>
struct Record<api::BondLedgerStoreResult> {
  static constexpr std::string_view name = "BondLedgerStoreResult";
  static constexpr auto fields = std::tuple{field<&api::BondLedgerStoreResult::status>("status")};
};
template <>
struct Record<api::BondLedgerRetrieveResult> {
  static constexpr std::string_view name = "BondLedgerRetrieveResult";
  static constexpr auto fields = std::tuple{field<&api::BondLedgerRetrieveResult::data>("data")};
};
template <>
struct Record<api::BondLedgerListResult> {
  static constexpr std::string_view name = "BondLedgerListResult";
  static constexpr auto fields = std::tuple{field<&api::BondLedgerListResult::bonds>("bonds")};
};
template <>
struct Record<api::TrustAnchorResult> {
  using R = api::TrustAnchorResult;
  static constexpr std::string_view name = "TrustAnchorResult";
  static constexpr auto fields =
      std::tuple{field<&R::entry_hash>("entry_hash"), field<&R::index>("index")};
};
template <>
struct Record<api::TrustQueryResult> {
  static constexpr std::string_view name = "TrustQueryResult";
  static constexpr auto fields = std::tuple{field<&api::TrustQueryResult::events>("events")};
};
template <>
struct Record<api::TrustEventCountResult> {
  static constexpr std::string_view name = "TrustEventCountResult";
  static constexpr auto fields = std::tuple{field<&api::TrustEventCountResult::count>("count")};
};

// Compiled once, in ledger_ops.cpp.
extern template struct ValueCodec<api::BondLedgerStoreResult>;
extern template struct ValueCodec<api::BondLedgerRetrieveResult>;
extern template struct ValueCodec<api::BondLedgerListResult>;
extern template struct ValueCodec<api::TrustAnchorResult>;
extern template struct ValueCodec<api::TrustQueryResult>;
extern template struct ValueCodec<api::TrustEventCountResult>;

}  // namespace kelvarn::core::json
