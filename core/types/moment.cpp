/*
 * Holds the one compiled copy of each moment JSON codec; these explicit instantiations answer the
 * extern template declarations in moment.hpp, so including files do not instantiate their own.
 */
#include "core/types/moment.hpp"

#include "core/json/record_impl.hpp"

namespace kelvarn::core::json {

template struct ValueCodec<MomentContext>;
template struct ValueCodec<TimePrecision>;
template struct ValueCodec<CryptoAnchor>;
template struct ValueCodec<AtomicAnchor>;
template struct ValueCodec<CausalAnchor>;
template struct ValueCodec<ConsensusAnchor>;
template struct ValueCodec<TemporalAnchor>;
template struct ValueCodec<EphemeralProvenance>;
template struct ValueCodec<Moment>;

}  // namespace kelvarn::core::json
