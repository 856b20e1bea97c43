/*
 * Compiles the EntryType JSON writer once, as an explicit instantiation.
 */
#include "core/json/record_impl.hpp"
#include "core/types/entry_type.hpp"

namespace kelvarn::core::json {

template void ValueCodec<EntryType>::write(Writer&, const EntryType&);

}  // namespace kelvarn::core::json
