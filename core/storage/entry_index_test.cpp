// The entry index through its growth: every entry stays findable at every
// insert, while a larger table is filled from the old one a few slots at a
// time, and hashes that share the bytes the table keys and tags on stay apart.

#include "core/storage/entry_index.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

namespace kelvarn::core {
namespace {

// The table keys on the first eight bytes and tags slots with bits of the
// ninth; hashes made at `offset` 8 collide on the key, at 16 on both.
Hash32 hash_of(std::uint64_t n, std::size_t offset) {
  Hash32 h{};
  const std::uint64_t mixed = (n + 1) * 0x9E3779B97F4A7C15ull;
  std::memcpy(h.data() + offset, &mixed, sizeof mixed);
  h[31] = static_cast<std::uint8_t>(n);
  return h;
}

TEST(EntryIndex, EveryEntryStaysFindableWhileTheTableGrows) {
  for (const std::size_t offset : {0, 8, 16}) {
    SCOPED_TRACE(offset == 0 ? "spread hashes" : offset == 8 ? "hashes sharing their key"
                                                             : "hashes sharing key and tag");
    const std::uint64_t n = offset == 0 ? 20'000 : 600;
    std::deque<Entry> entries;
    EntryIndex index;
    for (std::uint64_t k = 0; k < n; ++k) {
      Entry& e = entries.emplace_back();
      e.hash_cache = hash_of(k, offset);
      ASSERT_EQ(index.find(*e.hash_cache), nullptr) << k;
      index.insert(&e);
      // The newest and a spread of older ones, through every growth step.
      ASSERT_EQ(index.find(*e.hash_cache), &e) << k;
      const std::uint64_t older = (k * 7919) % (k + 1);
      ASSERT_EQ(index.find(*entries[older].hash_cache), &entries[older]) << k << " " << older;
    }
    EXPECT_EQ(index.size(), n);
    for (std::uint64_t k = 0; k < n; ++k) {
      ASSERT_EQ(index.find(*entries[k].hash_cache), &entries[k]) << k;
    }
    EXPECT_EQ(index.find(hash_of(n + 1, offset)), nullptr);
  }
}

}  // namespace
}  // namespace kelvarn::core
