/*
 * Builds the default waypoint policy and instantiates the waypoint, usage and attestation JSON
 * codecs in this unit.
 */
#include "core/types/waypoint.hpp"

#include "core/json/record_impl.hpp"

namespace kelvarn::core {

// These values differ from a read config with optional keys absent: here max_anchored_slices is
// 100, and when read it is null.
WaypointConfig default_waypoint_config() {
  WaypointConfig c;
  c.accept_anchors = true;
  c.max_anchored_slices = 100;
  c.max_anchor_depth = 2;
  c.allowed_origins = std::nullopt;
  c.forbidden_origins = {};
  c.propagation_policy.value = PropagationPolicy::SummaryOnly{};
  c.auto_return_expired = true;
  c.expiry_grace_secs = 3600;
  c.operation_attestation.value = AttestationRequirement::None{};
  return c;
}

}  // namespace kelvarn::core

namespace kelvarn::core::json {

template struct ValueCodec<PropagationPolicy>;
template struct ValueCodec<AttestationRequirement>;
template struct ValueCodec<WaypointConfig>;
template struct ValueCodec<WaypointSummary>;
template struct ValueCodec<UsageSummary>;
template struct ValueCodec<Attestation>;

}  // namespace kelvarn::core::json
