/*
 * Instantiates the JSON codecs of both slice request records, once, in this file.
 */
#include "api/requests/slice_requests.hpp"

#include "core/json/record_impl.hpp"

namespace kelvarn::core::json {

template struct ValueCodec<api::AnchorSliceRequest>;
template struct ValueCodec<api::CheckoutSliceRequest>;

}  // namespace kelvarn::core::json
