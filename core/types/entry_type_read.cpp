/*
 * Compiles the EntryType JSON reader once, as an explicit instantiation.
 */
#include "core/json/record_impl.hpp"
#include "core/types/entry_type.hpp"

namespace kelvarn::core::json {

template bool ValueCodec<EntryType>::read(Source&, EntryType&);

}  // namespace kelvarn::core::json
