#include "core/values/clock.hpp"

#include <time.h>

#include <limits>

namespace kelvarn::core {

std::uint64_t nanos_since_epoch(std::int64_t secs, std::int64_t nsec) {
  // 128 bits hold any int64 * 1e9 + int64 exactly.
  __extension__ using Wide = __int128;
  const Wide total = static_cast<Wide>(secs) * 1'000'000'000 + nsec;
  if (total <= 0) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (total > static_cast<Wide>(kMax)) return kMax;
  return static_cast<std::uint64_t>(total);
}

std::uint64_t now_nanos() {
  timespec ts{};
  // CLOCK_REALTIME cannot fail on Linux with a valid pointer; treat a failure as the epoch.
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return nanos_since_epoch(static_cast<std::int64_t>(ts.tv_sec),
                           static_cast<std::int64_t>(ts.tv_nsec));
}

}  // namespace kelvarn::core
