/*
 * Explicitly instantiates the six bond and trust ledger request codecs, so the header's extern
 * template declarations resolve to these single instances.
 */
#include "api/requests/ledger_requests.hpp"

#include "core/json/record_impl.hpp"

namespace kelvarn::core::json {

template struct ValueCodec<api::BondLedgerStoreRequest>;
template struct ValueCodec<api::BondLedgerRetrieveRequest>;
template struct ValueCodec<api::BondLedgerListRequest>;
template struct ValueCodec<api::TrustAnchorRequest>;
template struct ValueCodec<api::TrustQueryRequest>;
template struct ValueCodec<api::TrustEventCountRequest>;

}  // namespace kelvarn::core::json
