/*
 * Instantiates the SpineType and SpineConfig JSON codecs in this one unit.
 */
#include "core/types/spine_config.hpp"

#include "core/json/record_impl.hpp"

namespace kelvarn::core::json {

template struct ValueCodec<SpineType>;
template struct ValueCodec<SpineConfig>;

}  // namespace kelvarn::core::json
