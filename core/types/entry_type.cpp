#include "core/types/entry_type.hpp"

#include "core/json/record_impl.hpp"

namespace kelvarn::core {

EntryType::EntryType() = default;
EntryType::EntryType(const EntryType&) = default;
EntryType::EntryType(EntryType&&) noexcept = default;
EntryType& EntryType::operator=(const EntryType&) = default;
EntryType& EntryType::operator=(EntryType&&) noexcept = default;
EntryType::~EntryType() = default;

#define KELVARN_ENTRY_KIND_CTOR(K) \
  EntryType::EntryType(K kind) : value(std::move(kind)) {}
#define KELVARN_BOXED_ENTRY_KIND_CTOR(K) \
  EntryType::EntryType(Boxed<K> kind) : value(std::move(kind)) {}
KELVARN_ENTRY_KINDS(KELVARN_ENTRY_KIND_CTOR)
KELVARN_BOXED_ENTRY_KINDS(KELVARN_BOXED_ENTRY_KIND_CTOR)
#undef KELVARN_ENTRY_KIND_CTOR
#undef KELVARN_BOXED_ENTRY_KIND_CTOR

bool operator==(const EntryType&, const EntryType&) = default;

std::string_view EntryType::name() const { return json::variant_name(*this); }

}  // namespace kelvarn::core

namespace kelvarn::core::json {

// The reader is compiled in entry_type_read.cpp: with 22 kinds, either half
// alone is a sizeable unit.
template void ValueCodec<EntryType>::write(Writer&, const EntryType&);

}  // namespace kelvarn::core::json
