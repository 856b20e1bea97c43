/*
 * Compiles the JSON codec for AggregateInclusionProof once here, matching the header's extern
 * template declaration.
 */
#include "core/types/aggregate_proof.hpp"

#include "core/json/record_impl.hpp"

namespace kelvarn::core::json {

template struct ValueCodec<AggregateInclusionProof>;

}  // namespace kelvarn::core::json
