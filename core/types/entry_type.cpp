#include "core/types/entry_type.hpp"

#include "core/json/record_impl.hpp"

namespace kelvarn::core {

EntryType::EntryType() = default;
EntryType::EntryType(const EntryType&) = default;
EntryType::EntryType(EntryType&&) noexcept = default;
EntryType& EntryType::operator=(const EntryType&) = default;
EntryType& EntryType::operator=(EntryType&&) noexcept = default;
EntryType::~EntryType() = default;

bool operator==(const EntryType&, const EntryType&) = default;

std::string_view EntryType::name() const { return json::variant_name(*this); }

}  // namespace kelvarn::core

namespace kelvarn::core::json {

template struct ValueCodec<EntryType>;

}  // namespace kelvarn::core::json
