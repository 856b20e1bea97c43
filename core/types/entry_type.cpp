#include "core/types/entry_type.hpp"

#include "core/json/record_impl.hpp"

namespace kelvarn::core {

std::string_view EntryType::name() const { return json::variant_name(*this); }

}  // namespace kelvarn::core

namespace kelvarn::core::json {

template struct ValueCodec<EntryType>;

}  // namespace kelvarn::core::json
