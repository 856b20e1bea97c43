#pragma once
// The capability document: the method registry, the advertised capabilities,
// the fixed tables of provided domains and consumed capabilities, and the
// costs and dependencies of the methods, which the operation table declares
// and hands in (api/service/capability_document.hpp).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/json/nlohmann.hpp"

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

// A method's published cost estimate.
struct CostEstimate {
  std::uint64_t latency_ms = 0;
  std::string_view cpu;  // "low" or "medium"
  std::uint64_t memory_bytes = 0;
};

// What the document publishes of one method: its cost estimate and the
// method it depends on, each when it has one.
struct MethodEstimate {
  std::string_view method;
  std::optional<CostEstimate> cost;
  std::string_view depends_on;  // empty for none
};

// A new copy of the document, built from the tables and the methods' facts.
nlohmann::json build_capabilities_document(std::span<const MethodEstimate> estimates);

}  // namespace kelvarn::core
