/*
 * Compiles the JSON codec for AnchorTarget once here, matching the header's extern template
 * declaration.
 */
#include "core/types/anchor.hpp"

#include "core/json/record_impl.hpp"

namespace kelvarn::core::json {

template struct ValueCodec<AnchorTarget>;

}  // namespace kelvarn::core::json
