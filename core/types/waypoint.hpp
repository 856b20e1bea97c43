/*
 * Defines the policy types a waypoint spine is configured with, the summaries of a slice's stay on
 * a waypoint and of a borrower's use of a loan, and a signed attestation. It also gives the field
 * and variant tables that the JSON codecs read. The policy choices are tagged variants: cases
 * without fields are written as bare names, and cases with fields as single-key objects.
 * WaypointConfig nests both policies, UsageSummary may nest a WaypointSummary, and Attestation
 * nests a SystemTime, so reading the outer type reads through each nested codec in turn.
 */
#pragma once
// Waypoint policies, usage summaries and attestations.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/codecs.hpp"
#include "core/json/nlohmann.hpp"
#include "core/values/hash.hpp"
#include "core/types/system_time.hpp"
#include "core/values/uuid.hpp"

namespace kelvarn::core {

// Which parts of a slice's stay on a waypoint propagate back to its origin.
struct PropagationPolicy {
  struct Never {
    friend bool operator==(const Never&, const Never&) = default;
  };
  struct SummaryOnly {
    friend bool operator==(const SummaryOnly&, const SummaryOnly&) = default;
  };
  // Written as {"Selective":{"allowed_types":[...]}}, naming the types let through.
  struct Selective {
    std::vector<std::string> allowed_types;
    friend bool operator==(const Selective&, const Selective&) = default;
  };
  // A struct case even with its one flag, so the bare name "Full" is refused when read.
  struct Full {
    bool require_owner_signature = false;
    friend bool operator==(const Full&, const Full&) = default;
  };
  // Never is the first alternative, so a default-constructed policy is Never;
  // default_waypoint_config sets SummaryOnly instead.
  std::variant<Never, SummaryOnly, Selective, Full> value;
  friend bool operator==(const PropagationPolicy&, const PropagationPolicy&) = default;
};

// Which operations on a waypoint need an attestation.
struct AttestationRequirement {
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct BoundaryOnly {
    friend bool operator==(const BoundaryOnly&, const BoundaryOnly&) = default;
  };
  struct AllOperations {
    friend bool operator==(const AllOperations&, const AllOperations&) = default;
  };
  // The only case here with a field; an empty {"Selective":{}} is refused for lacking
  // operation_types.
  struct Selective {
    std::vector<std::string> operation_types;
    friend bool operator==(const Selective&, const Selective&) = default;
  };
  std::variant<None, BoundaryOnly, AllOperations, Selective> value;  // None by default
  friend bool operator==(const AttestationRequirement&, const AttestationRequirement&) = default;
};

// The policy of a waypoint spine.
struct WaypointConfig {
  // False unless set; default_waypoint_config turns it on.
  bool accept_anchors = false;
  // Read as usize, so a negative count such as -1 is refused.
  std::optional<std::uint64_t> max_anchored_slices;
  std::optional<std::uint32_t> max_anchor_depth;
  // Null reads as no list. Each element is parsed as a UUID, and braced, urn and hyphenless
  // spellings are written back in hyphenated lowercase.
  std::optional<std::vector<Uuid>> allowed_origins;
  // Required, unlike allowed_origins: it must be present as an array, and null is refused.
  std::vector<Uuid> forbidden_origins;
  PropagationPolicy propagation_policy;
  bool auto_return_expired = false;
  std::uint64_t expiry_grace_secs = 0;
  // Defaulted when read, so a config without this key gets None.
  AttestationRequirement operation_attestation;
  friend bool operator==(const WaypointConfig&, const WaypointConfig&) = default;
};

// The configuration used for a waypoint spine whose spine configuration has none.
WaypointConfig default_waypoint_config();

// A slice's stay on a waypoint spine.
struct WaypointSummary {
  Uuid slice_id;
  std::uint64_t duration_nanos = 0;
  std::uint64_t operation_count = 0;
  std::vector<std::string> operation_types;
  std::optional<std::uint64_t> first_operation;
  std::optional<std::uint64_t> last_operation;
  // Read with plain_hash: only a 32-number array is accepted, and a 64-character string is
  // refused.
  Hash32 operations_hash{};
  bool was_relent = false;
  std::uint32_t max_relend_depth = 0;
  friend bool operator==(const WaypointSummary&, const WaypointSummary&) = default;
};

// What a borrower did while holding a loan. `custom` is held in key order so
// that an entry carrying it hashes the same however it was read.
struct UsageSummary {
  std::uint64_t duration_nanos = 0;
  std::uint64_t operation_count = 0;
  std::vector<std::string> operation_types;
  std::optional<WaypointSummary> waypoint_summary;
  // A repeated key keeps the later value, so "b":-0 after an earlier b leaves b as -0.0, and the
  // keys are written back sorted.
  json::SortedMap<nlohmann::json> custom;
  friend bool operator==(const UsageSummary&, const UsageSummary&) = default;
};

// A signed statement of an agent.
struct Attestation {
  std::string agent;
  // Read from either a byte array or a string; "abc" reads as [97,98,99], while a bare integer or
  // an element above 255 is refused.
  json::Bytes signature;
  // Read through SystemTime's own codec, so nanoseconds of a second or more carry into the seconds
  // and unknown keys inside it are refused.
  SystemTime timestamp;
  friend bool operator==(const Attestation&, const Attestation&) = default;
};

}  // namespace kelvarn::core

namespace kelvarn::core::json {

template <>
struct Record<PropagationPolicy::Selective> {
  static constexpr auto fields =
      std::tuple{field<&PropagationPolicy::Selective::allowed_types>("allowed_types")};
};
template <>
struct Record<PropagationPolicy::Full> {
  static constexpr auto fields =
      std::tuple{field<&PropagationPolicy::Full::require_owner_signature>("require_owner_signature")};
};
template <>
struct Enum<PropagationPolicy> {
  static constexpr std::string_view name = "PropagationPolicy";
  // Names are matched with exact case and follow the alternatives' order, so "never" is an unknown
  // variant.
  static constexpr std::array variants = {unit_variant("Never"), unit_variant("SummaryOnly"),
                                          struct_variant("Selective"), struct_variant("Full")};
};

template <>
struct Record<AttestationRequirement::Selective> {
  static constexpr auto fields =
      std::tuple{field<&AttestationRequirement::Selective::operation_types>("operation_types")};
};
template <>
struct Enum<AttestationRequirement> {
  static constexpr std::string_view name = "AttestationRequirement";
  static constexpr std::array variants = {unit_variant("None"), unit_variant("BoundaryOnly"),
                                          unit_variant("AllOperations"),
                                          struct_variant("Selective")};
};

template <>
struct Record<WaypointConfig> {
  static constexpr std::string_view name = "WaypointConfig";
  // The field order is also the array order, so the array form holds nine elements, or eight when
  // the trailing defaulted operation_attestation is left out.
  static constexpr auto fields = std::tuple{
      field<&WaypointConfig::accept_anchors>("accept_anchors"),
      field<&WaypointConfig::max_anchored_slices>("max_anchored_slices", usize),
      field<&WaypointConfig::max_anchor_depth>("max_anchor_depth"),
      field<&WaypointConfig::allowed_origins>("allowed_origins"),
      field<&WaypointConfig::forbidden_origins>("forbidden_origins"),
      field<&WaypointConfig::propagation_policy>("propagation_policy"),
      field<&WaypointConfig::auto_return_expired>("auto_return_expired"),
      field<&WaypointConfig::expiry_grace_secs>("expiry_grace_secs"),
      field<&WaypointConfig::operation_attestation>("operation_attestation").defaulted(),
  };
};

template <>
struct Record<WaypointSummary> {
  static constexpr std::string_view name = "WaypointSummary";
  static constexpr auto fields = std::tuple{
      field<&WaypointSummary::slice_id>("slice_id"),
      field<&WaypointSummary::duration_nanos>("duration_nanos"),
      field<&WaypointSummary::operation_count>("operation_count"),
      field<&WaypointSummary::operation_types>("operation_types"),
      field<&WaypointSummary::first_operation>("first_operation"),
      field<&WaypointSummary::last_operation>("last_operation"),
      field<&WaypointSummary::operations_hash>("operations_hash", plain_hash),
      field<&WaypointSummary::was_relent>("was_relent"),
      field<&WaypointSummary::max_relend_depth>("max_relend_depth"),
  };
};

template <>
struct Record<UsageSummary> {
  static constexpr std::string_view name = "UsageSummary";
  // custom is last, defaulted and skipped when empty, so the array form may stop at four elements,
  // and the written text leaves the key out when the map is empty.
  static constexpr auto fields = std::tuple{
      field<&UsageSummary::duration_nanos>("duration_nanos"),
      field<&UsageSummary::operation_count>("operation_count"),
      field<&UsageSummary::operation_types>("operation_types"),
      field<&UsageSummary::waypoint_summary>("waypoint_summary"),
      field<&UsageSummary::custom>("custom").defaulted().skip_if_empty(),
  };
};

template <>
struct Record<Attestation> {
  static constexpr std::string_view name = "Attestation";
  static constexpr auto fields = std::tuple{
      field<&Attestation::agent>("agent"),
      field<&Attestation::signature>("signature", bytes_or_string),
      field<&Attestation::timestamp>("timestamp"),
  };
};

// Compiled once, in waypoint.cpp.
extern template struct ValueCodec<PropagationPolicy>;
extern template struct ValueCodec<AttestationRequirement>;
extern template struct ValueCodec<WaypointConfig>;
extern template struct ValueCodec<WaypointSummary>;
extern template struct ValueCodec<UsageSummary>;
extern template struct ValueCodec<Attestation>;

}  // namespace kelvarn::core::json
