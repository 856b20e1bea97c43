/*
 * Explicitly instantiates the five entry request codecs, matching the header's extern template
 * declarations so they are compiled only here.
 */
#include "api/requests/entry_requests.hpp"

#include "core/json/record_impl.hpp"

namespace kelvarn::core::json {

template struct ValueCodec<api::AppendEntryRequest>;
template struct ValueCodec<api::AppendEntryBatchRequest>;
template struct ValueCodec<api::GetEntryRequest>;
template struct ValueCodec<api::GetTipRequest>;
template struct ValueCodec<api::ListEntriesRequest>;

}  // namespace kelvarn::core::json
