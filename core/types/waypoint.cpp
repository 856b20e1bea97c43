#include "core/types/waypoint.hpp"

namespace kelvarn::core {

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
