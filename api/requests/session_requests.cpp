/*
 * Instantiates the JSON codec of each of the seven session, braid and permanent-storage request
 * records here, once, to match the extern declarations at the end of the header.
 */
#include "api/requests/session_requests.hpp"

#include "core/json/record_impl.hpp"

namespace kelvarn::core::json {

template struct ValueCodec<api::DehydrateSessionRequest>;
template struct ValueCodec<api::CommitSessionRequest>;
template struct ValueCodec<api::CommitBraidRequest>;
template struct ValueCodec<api::PermanentStorageDehydrationSummary>;
template struct ValueCodec<api::PermanentStorageCommitRequest>;
template struct ValueCodec<api::PermanentStorageVerifyRequest>;
template struct ValueCodec<api::PermanentStorageGetCommitRequest>;

}  // namespace kelvarn::core::json
