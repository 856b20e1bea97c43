/*
 * Reads and writes SystemTime through its field table, and normalises the nanoseconds after every
 * read.
 */
#include "core/types/system_time.hpp"

#include <limits>

#include "core/json/record_impl.hpp"

namespace kelvarn::core::json {

bool normalize_system_time(SystemTime& t) {
  constexpr std::uint32_t kNanosPerSec = 1'000'000'000;
  // nanos is a u32, so the carry is at most 4. For example, 1 s with 1,500,000,000 ns becomes 2 s
  // with 500,000,000 ns.
  const std::uint64_t carry = t.nanos_since_epoch / kNanosPerSec;
  if (t.secs_since_epoch > std::numeric_limits<std::uint64_t>::max() - carry) return false;
  const std::uint64_t secs = t.secs_since_epoch + carry;
  // Keeps the seconds within a signed 64-bit count, so int64 max plus a carry of 1 fails.
  if (secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  t.secs_since_epoch = secs;
  t.nanos_since_epoch %= kNanosPerSec;
  return true;
}

bool ValueCodec<SystemTime>::read(Source& s, SystemTime& t) {
  if (!read_record(s, t, Shape{Record<SystemTime>::name, {}})) return false;
  if (!normalize_system_time(t)) return s.fail("overflow deserializing SystemTime epoch offset");
  return true;
}

void ValueCodec<SystemTime>::write(Writer& w, const SystemTime& t) {
  write_fields(w, t);
}

}  // namespace kelvarn::core::json
