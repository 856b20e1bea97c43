/*
 * Instantiates the JSON codecs of the five spine request records in this file alone, pairing with
 * the header's extern declarations.
 */
#include "api/requests/spine_requests.hpp"

#include "core/json/record_impl.hpp"

namespace kelvarn::core::json {

template struct ValueCodec<api::CreateSpineRequest>;
template struct ValueCodec<api::GetSpineRequest>;
template struct ValueCodec<api::ListSpinesRequest>;
template struct ValueCodec<api::SpineStatusRequest>;
template struct ValueCodec<api::SealSpineRequest>;

}  // namespace kelvarn::core::json
