/*
 * Explicitly instantiates the five proof and anchor request codecs, matching the header's extern
 * template declarations so each is compiled only here.
 */
#include "api/requests/proof_requests.hpp"

#include "core/json/record_impl.hpp"

namespace kelvarn::core::json {

template struct ValueCodec<api::GenerateInclusionProofRequest>;
template struct ValueCodec<api::VerifyInclusionProofRequest>;
template struct ValueCodec<api::AnchorPublishRequest>;
template struct ValueCodec<api::AnchorPublishBatchRequest>;
template struct ValueCodec<api::AnchorVerifyRequest>;

}  // namespace kelvarn::core::json
