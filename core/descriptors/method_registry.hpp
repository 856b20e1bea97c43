/*
 * Holds the names as a compile-time array, which the capability document and the registration
 * payload both copy in this order.
 */
#pragma once
// The JSON-RPC methods the service publishes, in their published order.
// Dispatch serves the operation table's rows (api/service/operation.hpp); the
// table's test ties this list to them.

#include <array>
#include <string_view>

namespace kelvarn::core {

// The length is part of the type. Too many names fail to compile. Too few leave trailing empty
// views, which would be published as empty strings, so the 53 must change with the list.
inline constexpr std::array<std::string_view, 53> kMethodRegistry{
    "spine.create",
    "spine.get",
    "spine.list",
    "spine.status",
    "spine.seal",
    "entry.append",
    "entry.append_batch",
    "entry.get",
    "entry.get_tip",
    "entry.list",
    "certificate.mint",
    "certificate.mint_batch",
    "certificate.transfer",
    "certificate.loan",
    "certificate.return",
    "certificate.get",
    "certificate.verify",
    "certificate.lifecycle",
    "certificate.history",
    "slice.anchor",
    "slice.checkout",
    "proof.generate_inclusion",
    "proof.verify_inclusion",
    "session.dehydrate",
    "session.commit",
    "braid.commit",
    "anchor.publish",
    "anchor.publish_batch",
    "anchor.verify",
    "bonding.ledger.store",
    "bonding.ledger.retrieve",
    "bonding.ledger.list",
    "trust.anchor",
    "trust.query",
    "trust.event_count",
    "klar.negotiate",
    "klar.capabilities",
    "vantid.announce",
    "health.check",
    "health.liveness",
    "health.readiness",
    "lifecycle.status",
    "capabilities.list",
    "tools.list",
    "tools.call",
    "identity.get",
    "auth.check",
    "auth.mode",
    "auth.peer_info",
    "permanence.commit_session",
    "permanence.verify_commit",
    "permanence.get_commit",
    "permanence.health_check",
};

}  // namespace kelvarn::core
