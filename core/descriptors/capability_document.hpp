#pragma once
// The capability document: the method registry, the advertised capabilities
// and the fixed tables of provided domains, consumed capabilities, costs and
// dependencies. Built once, on first use, and shared read-only.

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvarn::core {

// The names the service advertises as its capabilities, in published order.
inline constexpr std::array<std::string_view, 37> kAdvertisedCapabilities{
    "permanence",
    "ledger",
    "session.commit",
    "spine.create",
    "spine.get",
    "spine.list",
    "spine.seal",
    "entry.append",
    "entry.get",
    "entry.get_tip",
    "entry.list",
    "certificate.mint",
    "certificate.transfer",
    "inclusion-proofs",
    "braid.commit",
    "slice.anchor",
    "slice.checkout",
    "proof.generate_inclusion",
    "proof.verify_inclusion",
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
    "lifecycle.status",
    "capabilities.list",
    "auth.check",
    "auth.mode",
    "auth.peer_info",
};

// The document, built by the first call (concurrent first callers wait for
// it); callers that answer with it copy it.
const nlohmann::json& capabilities_document();

// A new copy of the document, built from the tables.
nlohmann::json build_capabilities_document();

}  // namespace kelvarn::core
