/*
 * Compiles once EntryType's special members and equality, each of which visits all 22 variant
 * kinds.
 */
#include "core/types/entry_type.hpp"

namespace kelvarn::core {

EntryType::EntryType() = default;
EntryType::EntryType(const EntryType&) = default;
EntryType::EntryType(EntryType&&) noexcept = default;
EntryType& EntryType::operator=(const EntryType&) = default;
EntryType& EntryType::operator=(EntryType&&) noexcept = default;
EntryType::~EntryType() = default;

// Defaulted: two entry types are equal only when they hold the same kind and that kind's fields
// compare equal.
bool operator==(const EntryType&, const EntryType&) = default;

std::string_view EntryType::name() const { return json::variant_name(*this); }

}  // namespace kelvarn::core
