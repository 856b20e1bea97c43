/*
 * Holds the single compiled copy of Entry's special members and its equality, and the JSON codecs
 * for Entry and PayloadRef that the header declares extern.
 */
#include "core/types/entry.hpp"

#include "core/json/record_impl.hpp"

namespace kelvarn::core::json {

template struct ValueCodec<PayloadRef>;
template struct ValueCodec<Entry>;

}  // namespace kelvarn::core::json

namespace kelvarn::core {

Entry::Entry() = default;
Entry::Entry(const Entry&) = default;
Entry::Entry(Entry&&) noexcept = default;
Entry& Entry::operator=(const Entry&) = default;
Entry& Entry::operator=(Entry&&) noexcept = default;
Entry::~Entry() = default;

// Leaves out hash_cache, so an entry compares equal whether or not its hash has been cached.
bool operator==(const Entry& a, const Entry& b) {
  return a.index == b.index && a.previous == b.previous && a.spine_id == b.spine_id &&
         a.timestamp == b.timestamp && a.committer == b.committer &&
         a.entry_type == b.entry_type && a.payload == b.payload && a.metadata == b.metadata &&
         a.signature == b.signature;
}

}  // namespace kelvarn::core
