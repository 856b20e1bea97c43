#pragma once
// A wall-clock time as whole seconds and nanoseconds since the Unix epoch,
// carried by moments, anchors, attestations and provenance records.

#include <cstdint>

#include "core/json/record.hpp"

namespace kelvarn::core {

struct SystemTime {
  std::uint64_t secs_since_epoch = 0;
  std::uint32_t nanos_since_epoch = 0;  // 0..999,999,999 once read

  friend bool operator==(const SystemTime&, const SystemTime&) = default;
};

}  // namespace kelvarn::core

namespace kelvarn::core::json {

template <>
struct Record<SystemTime> {
  static constexpr std::string_view name = "SystemTime";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      field<&SystemTime::secs_since_epoch>("secs_since_epoch"),
      field<&SystemTime::nanos_since_epoch>("nanos_since_epoch"),
  };
};

// Carries whole seconds out of the nanoseconds; fails when the time no longer
// fits (the seconds overflow, or lie beyond what a signed 64-bit clock holds).
bool normalize_system_time(SystemTime& t);

// Read through its field table, then normalised (above).
template <>
struct ValueCodec<SystemTime> {
  static bool read(Source& s, SystemTime& t);
  static void write(Writer& w, const SystemTime& t);
};

}  // namespace kelvarn::core::json
