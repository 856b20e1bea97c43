// The constructors of entry types from their kinds: each builds the variant
// in place, which is sizeable code for 22 alternatives, so they have a unit of
// their own.

#include <utility>

#include "core/types/entry_type.hpp"

namespace kelvarn::core {

#define KELVARN_ENTRY_KIND_CTOR(K) \
  EntryType::EntryType(K kind) : value(std::move(kind)) {}
#define KELVARN_BOXED_ENTRY_KIND_CTOR(K) \
  EntryType::EntryType(Boxed<K> kind) : value(std::move(kind)) {}
KELVARN_ENTRY_KINDS(KELVARN_ENTRY_KIND_CTOR)
KELVARN_BOXED_ENTRY_KINDS(KELVARN_BOXED_ENTRY_KIND_CTOR)
#undef KELVARN_ENTRY_KIND_CTOR
#undef KELVARN_BOXED_ENTRY_KIND_CTOR

}  // namespace kelvarn::core
