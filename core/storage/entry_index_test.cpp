// The entry index through its growth: every entry stays findable at every
// insert, while a larger table is filled from the old one a few slots at a
// time, and hashes that share the bytes the table keys on stay apart.

#include "core/storage/entry_index.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

namespace kelvarn::core {
namespace {

Hash32 hash_of(std::uint64_t n, bool same_key) {
  Hash32 h{};
  // The table keys on the first eight bytes; `same_key` makes every hash
  // collide there and differ only further on.
  const std::uint64_t mixed = (n + 1) * 0x9E3779B97F4A7C15ull;
  std::memcpy(h.data() + (same_key ? 8 : 0), &mixed, sizeof mixed);
  h[31] = static_cast<std::uint8_t>(n);
  return h;
}

TEST(EntryIndex, EveryEntryStaysFindableWhileTheTableGrows) {
  for (const bool same_key : {false, true}) {
    SCOPED_TRACE(same_key ? "hashes sharing their key" : "spread hashes");
    const std::uint64_t n = same_key ? 600 : 20'000;
    std::deque<Entry> entries;
    EntryIndex index;
    for (std::uint64_t k = 0; k < n; ++k) {
      Entry& e = entries.emplace_back();
      e.hash_cache = hash_of(k, same_key);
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
    EXPECT_EQ(index.find(hash_of(n + 1, same_key)), nullptr);
  }
}

}  // namespace
}  // namespace kelvarn::core
