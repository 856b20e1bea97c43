/*
 * Compiles the JSON value codec for inclusion proofs in this one translation unit.
 */
#include "core/types/proof.hpp"

#include "core/json/record_impl.hpp"

namespace kelvarn::core::json {

template struct ValueCodec<InclusionProof>;

}  // namespace kelvarn::core::json
