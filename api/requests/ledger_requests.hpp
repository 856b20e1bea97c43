/*
 * Declares the bond and trust ledger request structs with their Record field lists; two of them
 * have no fields at all. A fieldless record reads from any object whatever its members, from the
 * empty array and, as JSON-RPC params, from null, while a non-empty array fails. The ids and DIDs
 * here are taken as any string, the empty one included.
 */
#pragma once
// Request records of the bond and trust ledgers, shared by both front ends:
// the binary RPC reads them from JSON text, JSON-RPC from its params value
// (parse_params).

#include <string>
#include <tuple>

#include "core/json/codecs.hpp"
#include "core/json/nlohmann.hpp"
#include "core/types/entry_type.hpp"
#include "core/values/shared_text.hpp"

namespace kelvarn::api {

struct BondLedgerStoreRequest {
  std::string bond_id;
  // Written back with object members in sorted key order at every depth, so {"b":1,"a":…} returns
  // as {"a":…,"b":1}.
  nlohmann::json data;  // opaque; null is a value, only an absent key fails
  friend bool operator==(const BondLedgerStoreRequest&, const BondLedgerStoreRequest&) = default;
};

struct BondLedgerRetrieveRequest {
  std::string bond_id;
  friend bool operator==(const BondLedgerRetrieveRequest&,
                         const BondLedgerRetrieveRequest&) = default;
};

// Any members, a limit included, are ignored rather than read.
struct BondLedgerListRequest {
  friend bool operator==(const BondLedgerListRequest&, const BondLedgerListRequest&) = default;
};

struct TrustAnchorRequest {
  core::EntryType entry_type;  // any type is read; the operation decides what it records
  friend bool operator==(const TrustAnchorRequest&, const TrustAnchorRequest&) = default;
};

struct TrustQueryRequest {
  core::Did gate_did;
  friend bool operator==(const TrustQueryRequest&, const TrustQueryRequest&) = default;
};

struct TrustEventCountRequest {
  friend bool operator==(const TrustEventCountRequest&, const TrustEventCountRequest&) = default;
};

}  // namespace kelvarn::api

namespace kelvarn::core::json {

// Both fields are required, so ["b"] fails for length. Once present, data may be any JSON value,
// null or a number included.
template <>
struct Record<api::BondLedgerStoreRequest> {
  using R = api::BondLedgerStoreRequest;
  static constexpr std::string_view name = "BondLedgerStoreRequest";
  static constexpr auto fields = std::tuple{
      field<&R::bond_id>("bond_id"),
      field<&R::data>("data"),
  };
};

template <>
struct Record<api::BondLedgerRetrieveRequest> {
  using R = api::BondLedgerRetrieveRequest;
  static constexpr std::string_view name = "BondLedgerRetrieveRequest";
  static constexpr auto fields = std::tuple{field<&R::bond_id>("bond_id")};
};

template <>
struct Record<api::BondLedgerListRequest> {
  static constexpr std::string_view name = "BondLedgerListRequest";
  // An empty tuple: the array form has no slots, so [1] fails as too many elements.
  static constexpr auto fields = std::tuple{};
};

template <>
struct Record<api::TrustAnchorRequest> {
  using R = api::TrustAnchorRequest;
  static constexpr std::string_view name = "TrustAnchorRequest";
  // A failing entry_type comes back with the entry type's own error, e.g. "missing field `value`"
  // for a MetadataUpdate without value.
  static constexpr auto fields = std::tuple{field<&R::entry_type>("entry_type")};
};

template <>
struct Record<api::TrustQueryRequest> {
  using R = api::TrustQueryRequest;
  static constexpr std::string_view name = "TrustQueryRequest";
  static constexpr auto fields = std::tuple{field<&R::gate_did>("gate_did")};
};

template <>
struct Record<api::TrustEventCountRequest> {
  static constexpr std::string_view name = "TrustEventCountRequest";
  static constexpr auto fields = std::tuple{};
};

// Compiled once, in ledger_requests.cpp.
extern template struct ValueCodec<api::BondLedgerStoreRequest>;
extern template struct ValueCodec<api::BondLedgerRetrieveRequest>;
extern template struct ValueCodec<api::BondLedgerListRequest>;
extern template struct ValueCodec<api::TrustAnchorRequest>;
extern template struct ValueCodec<api::TrustQueryRequest>;
extern template struct ValueCodec<api::TrustEventCountRequest>;

}  // namespace kelvarn::core::json
