#include "core/types/entry.hpp"

#include "core/json/record_impl.hpp"

namespace kelvarn::core::json {

template struct ValueCodec<PayloadRef>;
template struct ValueCodec<Entry>;

}  // namespace kelvarn::core::json
