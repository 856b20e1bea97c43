// Copies share their prefix yet grow apart without seeing each other.

#include "core/values/persistent_vector.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace kelvarn::core {
namespace {

TEST(PersistentVector, IndexingAcrossLevels) {
  PersistentVector<std::uint64_t> v;
  // Past one leaf, one inner level (32*32 + 32) and into a third level.
  const std::size_t n = 32 * 32 * 32 + 32 * 3 + 7;
  for (std::size_t i = 0; i < n; ++i) v.push_back(i * 3);
  ASSERT_EQ(v.size(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(v[i], i * 3) << i;
  std::size_t k = 0;
  for (auto x : v) ASSERT_EQ(x, 3 * k++);
  EXPECT_EQ(k, n);
}

TEST(PersistentVector, CopiesBranchIndependently) {
  for (std::size_t base : {0u, 1u, 31u, 32u, 33u, 1024u, 1056u, 1057u}) {
    PersistentVector<std::uint64_t> a;
    for (std::size_t i = 0; i < base; ++i) a.push_back(i);
    PersistentVector<std::uint64_t> b = a;
    const auto stale = a;
    for (std::size_t i = 0; i < 70; ++i) {
      a.push_back(1000 + i);
      b.push_back(2000 + i);
    }
    ASSERT_EQ(stale.size(), base);
    for (std::size_t i = 0; i < base; ++i) {
      ASSERT_EQ(stale[i], i);
      ASSERT_EQ(a[i], i);
      ASSERT_EQ(b[i], i);
    }
    for (std::size_t i = 0; i < 70; ++i) {
      ASSERT_EQ(a[base + i], 1000 + i) << base;
      ASSERT_EQ(b[base + i], 2000 + i) << base;
    }
  }
}

// Range walks and backward searches step a leaf of 32 at a time; each is
// compared with a plain vector at sizes and bounds on either side of a leaf's
// edge, the tail's edge and the first inner level's.
TEST(PersistentVector, RangeWalksAndBackwardSearchesAcrossLeafEdges) {
  const std::vector<std::size_t> edges = {0, 1, 30, 31, 32, 33, 63, 64, 65, 1023, 1024, 1025};
  for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 64u, 1024u, 1025u, 1057u}) {
    PersistentVector<std::uint64_t> v;
    std::vector<std::uint64_t> plain;
    for (std::size_t i = 0; i < n; ++i) {
      v.push_back(7 * i + 1);
      plain.push_back(7 * i + 1);
    }
    std::vector<std::size_t> bounds;
    for (std::size_t b : edges) {
      if (b <= n) bounds.push_back(b);
    }
    bounds.push_back(n);

    for (std::size_t from : bounds) {
      for (std::size_t to : bounds) {
        if (from > to) continue;
        std::vector<std::uint64_t> walked;
        v.for_each_in(from, to, [&](std::uint64_t x) { walked.push_back(x); });
        const std::vector<std::uint64_t> want(plain.begin() + static_cast<std::ptrdiff_t>(from),
                                              plain.begin() + static_cast<std::ptrdiff_t>(to));
        ASSERT_EQ(walked, want) << n << " items, [" << from << ", " << to << ")";
      }
    }

    // Matches only at positions next to the edges, so a search either finds
    // the nearest one below `to` or, below the first, nothing.
    const auto matches = [](std::uint64_t x) {
      const std::uint64_t at = (x - 1) / 7;
      return at == 0 || at == 31 || at == 32 || at == 64 || at == 1023 || at == 1024;
    };
    for (std::size_t to = 0; to <= n; ++to) {
      std::optional<std::size_t> want;
      for (std::size_t i = to; i > 0; --i) {
        if (matches(plain[i - 1])) {
          want = i - 1;
          break;
        }
      }
      ASSERT_EQ(v.find_last_before(to, matches), want) << n << " items, before " << to;
    }
    EXPECT_EQ(v.find_last_before(n, [](std::uint64_t) { return false; }), std::nullopt);
  }
}

TEST(PersistentVector, ReadersOfACopyAreUndisturbedByAppendsElsewhere) {
  PersistentVector<std::shared_ptr<const int>> shared;
  for (int i = 0; i < 100; ++i) shared.push_back(std::make_shared<const int>(i));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = shared, t]() mutable {
      for (int i = 0; i < 2000; ++i) {
        copy.push_back(std::make_shared<const int>(t * 10000 + i));
        ASSERT_EQ(*copy[static_cast<std::size_t>(i % 100)], i % 100);
      }
      ASSERT_EQ(*copy.back(), t * 10000 + 1999);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(shared.size(), 100u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(*shared[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace kelvarn::core
