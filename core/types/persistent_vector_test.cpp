// Copies share their prefix yet grow apart without seeing each other.

#include "core/types/persistent_vector.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kelvarn::core {
namespace {

// Tests for a persistent vector whose copies share their earlier elements. One test fills a vector
// past three levels and reads it back by index and by iteration. One takes copies at sizes near
// node boundaries and grows them apart. One gives each of four threads its own copy to append to,
// while the original keeps its 100 elements.
TEST(PersistentVector, IndexingAcrossLevels) {
  PersistentVector<std::uint64_t> v;
  // Past one leaf, one inner level (32*32 + 32) and into a third level.
  const std::size_t n = 32 * 32 * 32 + 32 * 3 + 7;
  // Storing i * 3 rather than i makes a read from the wrong index fail, even when index and value
  // would otherwise agree.
  for (std::size_t i = 0; i < n; ++i) v.push_back(i * 3);
  ASSERT_EQ(v.size(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(v[i], i * 3) << i;
  std::size_t k = 0;
  // k counts the visits, so an iterator that stops early or runs past the end fails the final
  // check.
  for (auto x : v) ASSERT_EQ(x, 3 * k++);
  EXPECT_EQ(k, n);
}

TEST(PersistentVector, CopiesBranchIndependently) {
  // The bases sit on and just past a full 32-element leaf (32, 33) and a full 32*32 level (1024,
  // 1056, 1057), so the shared prefix ends inside a node, at its end, or just beyond it.
  for (std::size_t base : {0u, 1u, 31u, 32u, 33u, 1024u, 1056u, 1057u}) {
    PersistentVector<std::uint64_t> a;
    for (std::size_t i = 0; i < base; ++i) a.push_back(i);
    PersistentVector<std::uint64_t> b = a;
    // stale is never appended to, so after a and b grow it must still hold exactly base elements.
    const auto stale = a;
    // 70 appends cross at least two 32-element boundaries from any base.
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

TEST(PersistentVector, ReadersOfACopyAreUndisturbedByAppendsElsewhere) {
  PersistentVector<std::shared_ptr<const int>> shared;
  for (int i = 0; i < 100; ++i) shared.push_back(std::make_shared<const int>(i));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each lambda takes its own copy by value when the thread is created, and mutable lets it
    // push_back.
    threads.emplace_back([copy = shared, t]() mutable {
      for (int i = 0; i < 2000; ++i) {
        copy.push_back(std::make_shared<const int>(t * 10000 + i));
        // i % 100 reads only the shared prefix, which must keep values 0..99 while this copy
        // grows.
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
