#pragma once
// The ledger's wall clock: unsigned nanoseconds since the Unix epoch.

#include <cstdint>

namespace kelvarn::core {

// Nanoseconds since the Unix epoch from the real-time clock (not a monotonic one):
// 0 for a reading before the epoch, 2^64 - 1 for one beyond 64 bits.
std::uint64_t now_nanos();

// The rule now_nanos applies to a clock reading of `secs` seconds and `nsec`
// nanoseconds: secs * 1e9 + nsec computed without overflow, 0 when negative,
// saturated at 2^64 - 1.
std::uint64_t nanos_since_epoch(std::int64_t secs, std::int64_t nsec);

}  // namespace kelvarn::core
