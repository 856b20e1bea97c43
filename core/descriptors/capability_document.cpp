#include "core/descriptors/capability_document.hpp"

#include <cstdint>
#include <span>

#include "core/descriptors/method_registry.hpp"
#include "core/version.hpp"

namespace kelvarn::core {
namespace {

struct Domain {
  std::string_view type;
  std::array<std::string_view, 5> methods;  // short names; unused slots empty
  std::string_view stability;
  std::string_view description;
};

constexpr Domain kDomains[] = {
    {"spine", {"create", "get", "list", "seal"}, "stable", "Append-only spine lifecycle"},
    {"entry", {"append", "get", "get_tip", "list"}, "stable", "Content-addressed entry management"},
    {"certificate",
     {"mint", "transfer", "loan", "return", "get"},
     "stable",
     "Certificate lifecycle and provenance"},
    {"proof", {"generate_inclusion", "verify_inclusion"}, "stable", "Merkle inclusion proofs"},
    {"anchor",
     {"publish", "publish_batch", "verify"},
     "stable",
     "Public chain anchoring (single + aggregate batch)"},
    {"session", {"dehydrate", "commit"}, "stable", "Session dehydration and commit"},
    {"braid", {"commit"}, "stable", "Provenance trio braid commit"},
    {"slice", {"anchor", "checkout"}, "evolving", "Waypoint slice operations"},
    {"klar", {"negotiate", "capabilities"}, "stable", "KLAR Phase 3 cipher negotiation"},
    {"lifecycle", {"status"}, "stable", "Service lifecycle status"},
    {"bonding",
     {"ledger.store", "ledger.retrieve", "ledger.list"},
     "stable",
     "Ionic bond contract ledger persistence"},
    {"health", {"check", "liveness", "readiness"}, "stable", "Health probes"},
    {"auth", {"check", "mode", "peer_info"}, "stable", "RV-0 method gate introspection"},
    {"vantid", {"announce"}, "stable", "Self-registration / announce"},
};

constexpr std::string_view kConsumed[] = {
    "klar",
    "cryptographic-signing",
    "content-storage",
    "service-discovery",
    "session-management",
    "compute-orchestration",
    "attestation",
    "chain-anchor",
};

struct Cost {
  std::string_view method;
  std::uint64_t latency_ms;
  std::string_view cpu;
  std::uint64_t memory_bytes;
};

constexpr Cost kCosts[] = {
    {"spine.create", 1, "low", 4096},
    {"spine.get", 1, "low", 2048},
    {"spine.list", 2, "low", 4096},
    {"spine.seal", 1, "low", 2048},
    {"entry.append", 2, "low", 8192},
    {"entry.get", 1, "low", 4096},
    {"entry.get_tip", 1, "low", 4096},
    {"entry.list", 5, "low", 32768},
    {"certificate.mint", 2, "low", 8192},
    {"certificate.transfer", 2, "low", 4096},
    {"certificate.loan", 2, "low", 4096},
    {"certificate.return", 2, "low", 4096},
    {"certificate.get", 1, "low", 2048},
    {"proof.generate_inclusion", 10, "medium", 32768},
    {"proof.verify_inclusion", 5, "medium", 16384},
    {"session.dehydrate", 5, "medium", 32768},
    {"session.commit", 5, "medium", 16384},
    {"braid.commit", 5, "medium", 16384},
    {"health.check", 1, "low", 1024},
    {"anchor.publish", 2, "low", 8192},
    {"anchor.publish_batch", 10, "medium", 65536},
    {"anchor.verify", 2, "low", 8192},
    {"bonding.ledger.store", 2, "low", 8192},
    {"bonding.ledger.retrieve", 1, "low", 4096},
    {"bonding.ledger.list", 1, "low", 4096},
    {"trust.anchor", 2, "low", 8192},
    {"trust.query", 5, "low", 16384},
    {"trust.event_count", 1, "low", 4096},
    {"klar.negotiate", 2, "low", 4096},
    {"klar.capabilities", 1, "low", 512},
    {"vantid.announce", 1, "low", 1024},
    {"capabilities.list", 1, "low", 1024},
    {"identity.get", 1, "low", 1024},
    {"lifecycle.status", 1, "low", 512},
    {"auth.check", 1, "low", 512},
    {"auth.mode", 1, "low", 512},
    {"auth.peer_info", 1, "low", 512},
};

struct Dependency {
  std::string_view method;
  std::string_view depends_on;
};

constexpr Dependency kDependencies[] = {
    {"entry.append", "spine.create"},
    {"certificate.mint", "spine.create"},
    {"certificate.transfer", "certificate.mint"},
    {"certificate.loan", "certificate.mint"},
    {"certificate.return", "certificate.loan"},
    {"slice.anchor", "spine.create"},
    {"proof.generate_inclusion", "entry.append"},
    {"session.dehydrate", "spine.create"},
    {"session.commit", "spine.create"},
    {"braid.commit", "spine.create"},
    {"anchor.publish", "spine.create"},
    {"anchor.publish_batch", "spine.create"},
    {"anchor.verify", "anchor.publish"},
    {"bonding.ledger.retrieve", "bonding.ledger.store"},
    {"bonding.ledger.list", "bonding.ledger.store"},
    {"trust.query", "trust.anchor"},
    {"trust.event_count", "trust.anchor"},
};

nlohmann::json string_array(std::span<const std::string_view> names) {
  nlohmann::json out = nlohmann::json::array();
  out.get_ref<nlohmann::json::array_t&>().reserve(names.size());
  for (const std::string_view n : names) out.emplace_back(n);
  return out;
}

}  // namespace

nlohmann::json build_capabilities_document() {
  nlohmann::json provided = nlohmann::json::array();
  for (const Domain& d : kDomains) {
    nlohmann::json methods = nlohmann::json::array();
    for (const std::string_view m : d.methods) {
      if (!m.empty()) methods.emplace_back(m);
    }
    nlohmann::json domain = nlohmann::json::object();
    domain["type"] = d.type;
    domain["methods"] = std::move(methods);
    domain["version"] = kServiceVersion;
    domain["stability"] = d.stability;
    domain["description"] = d.description;
    provided.push_back(std::move(domain));
  }

  nlohmann::json costs = nlohmann::json::object();
  for (const Cost& c : kCosts) {
    nlohmann::json cost = nlohmann::json::object();
    cost["latency_ms"] = c.latency_ms;
    cost["cpu"] = c.cpu;
    cost["memory_bytes"] = c.memory_bytes;
    cost["gpu_eligible"] = false;
    costs[std::string(c.method)] = std::move(cost);
  }

  nlohmann::json dependencies = nlohmann::json::object();
  for (const Dependency& d : kDependencies) {
    nlohmann::json on = nlohmann::json::array();
    on.emplace_back(d.depends_on);
    dependencies[std::string(d.method)] = std::move(on);
  }

  nlohmann::json doc = nlohmann::json::object();
  doc["vantid"] = "kelvarn";
  doc["version"] = kServiceVersion;
  // A constant, not the registry's length counted: it is published as is.
  doc["count"] = std::uint64_t{53};
  doc["methods"] = string_array(kMethodRegistry);
  doc["provided_capabilities"] = std::move(provided);
  doc["consumed_capabilities"] = string_array(kConsumed);
  doc["capabilities"] = string_array(kAdvertisedCapabilities);
  doc["cost_estimates"] = std::move(costs);
  doc["operation_dependencies"] = std::move(dependencies);
  return doc;
}

const nlohmann::json& capabilities_document() {
  static const nlohmann::json doc = build_capabilities_document();
  return doc;
}

}  // namespace kelvarn::core
