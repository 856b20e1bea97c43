#pragma once
// The short name of an anchor target.

#include <string>

#include "core/types/anchor.hpp"

namespace kelvarn::core {

// "bitcoin", "ethereum", "rfc3161" (whatever the authority's URL),
// "federated:{peer_id}", "commons:{commons_id}", or an Other target's own name.
std::string anchor_target_name(const AnchorTarget& target);

}  // namespace kelvarn::core
