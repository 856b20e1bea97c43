/*
 * Defines a spine's kind and its creation settings as plain value types, and registers their JSON
 * forms through the Record and Enum tables that the codecs read. SpineType is a tagged choice: its
 * Community and Waypoint cases carry fields and are written as single-key objects, and its other
 * cases are written as bare names. SpineConfig embeds a SpineType and an optional WaypointConfig.
 * Their codecs are instantiated in spine_config.cpp, so other units see only the extern
 * declarations below.
 */
#pragma once
// The configuration a spine is made with, and its kind.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/types/waypoint.hpp"

namespace kelvarn::core {

struct SpineType {
  struct Personal {
    friend bool operator==(const Personal&, const Personal&) = default;
  };
  struct Professional {
    friend bool operator==(const Professional&, const Professional&) = default;
  };
  struct Community {
    std::string community_id;
    friend bool operator==(const Community&, const Community&) = default;
  };
  struct Waypoint {
    // Read as a u32, so 4294967295 is accepted and 4294967296 is refused.
    std::optional<std::uint32_t> max_anchor_depth;
    friend bool operator==(const Waypoint&, const Waypoint&) = default;
  };
  struct Public {
    friend bool operator==(const Public&, const Public&) = default;
  };
  std::variant<Personal, Professional, Community, Waypoint, Public> value;
  friend bool operator==(const SpineType&, const SpineType&) = default;
};

struct SpineConfig {
  SpineType spine_type;
  std::optional<std::uint64_t> auto_rollup_threshold;
  bool replication_enabled = false;
  std::optional<WaypointConfig> waypoint_config;
  friend bool operator==(const SpineConfig&, const SpineConfig&) = default;
};

}  // namespace kelvarn::core

namespace kelvarn::core::json {

template <>
struct Record<SpineType::Community> {
  static constexpr auto fields = std::tuple{field<&SpineType::Community::community_id>("community_id")};
};
template <>
struct Record<SpineType::Waypoint> {
  static constexpr auto fields =
      std::tuple{field<&SpineType::Waypoint::max_anchor_depth>("max_anchor_depth")};
};
template <>
struct Enum<SpineType> {
  static constexpr std::string_view name = "SpineType";
  // Names are listed in the order of the alternatives in SpineType::value, with exact case, so
  // "personal" is an unknown variant.
  static constexpr std::array variants = {unit_variant("Personal"), unit_variant("Professional"),
                                          struct_variant("Community"), struct_variant("Waypoint"),
                                          unit_variant("Public")};
};

template <>
struct Record<SpineConfig> {
  static constexpr std::string_view name = "SpineConfig";
  static constexpr auto fields = std::tuple{
      field<&SpineConfig::spine_type>("spine_type"),
      field<&SpineConfig::auto_rollup_threshold>("auto_rollup_threshold"),
      field<&SpineConfig::replication_enabled>("replication_enabled"),
      field<&SpineConfig::waypoint_config>("waypoint_config").defaulted(),
  };
};

// Compiled once, in spine_config.cpp.
extern template struct ValueCodec<SpineType>;
extern template struct ValueCodec<SpineConfig>;

}  // namespace kelvarn::core::json
