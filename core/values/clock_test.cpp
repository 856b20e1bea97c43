/*
 * Checks the rule that turns a clock reading into unsigned nanoseconds against a table of normal,
 * pre-epoch and overflowing readings, then checks that now_nanos falls between two
 * standard-library wall-clock readings taken around it.
 */
#include "core/values/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace kelvarn::core {
namespace {

TEST(Clock, NanosSinceEpochRule) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
  constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t secs, nsec;
    std::uint64_t want;
  };
  for (const Case& c : {
           // The boundary rows are worked from 2^64 - 1 = 18'446'744'073'709'551'615:
           // 18'446'744'073 s plus 709'551'615 ns lands exactly on kMax, and any larger total
           // saturates there.
           Case{0, 0, 0},
           Case{1, 5, 1'000'000'005},
           Case{1'700'000'000, 123'456'789, 1'700'000'000'123'456'789},
           // Before the epoch.
           Case{-1, 0, 0},
           Case{-1, 999'999'999, 0},
           Case{kI64Min, 0, 0},
           // The last representable nanosecond, and beyond it.
           Case{18'446'744'073, 709'551'614, kMax - 1},
           Case{18'446'744'073, 709'551'615, kMax},
           Case{18'446'744'073, 709'551'616, kMax},
           Case{18'446'744'074, 0, kMax},
           Case{kI64Max, 999'999'999, kMax},
       }) {
    SCOPED_TRACE(testing::Message() << c.secs << " s " << c.nsec << " ns");
    EXPECT_EQ(nanos_since_epoch(c.secs, c.nsec), c.want);
  }
}

TEST(Clock, NowFollowsTheWallClock) {
  auto wall = [] {
    // count() is signed; the cast is exact for any time after the epoch, which the real-time clock
    // reports.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  // Reading the standard clock before and after brackets the call, so now_nanos must lie in
  // [before, after] if both count from the Unix epoch.
  const std::uint64_t before = wall();
  const std::uint64_t now = now_nanos();
  const std::uint64_t after = wall();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace kelvarn::core
