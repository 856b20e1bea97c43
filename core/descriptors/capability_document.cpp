/*
 * Builds a new capability document on each call. Each row of the domain table becomes one object
 * that also carries the service version. Each estimate the caller passes in may add a cost entry,
 * a dependency entry, or both, keyed by its method name. The registry, the consumed list and the
 * advertised list are written as plain string arrays in table order. Nothing is cached.
 */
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

// Written in this order as provided_capabilities. Certificate fills all five method slots, so a
// domain with a sixth method needs Domain::methods widened first, or the initializer will not
// compile.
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

// The capabilities the service uses from others, written as consumed_capabilities in this order.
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

// Copies the names into a JSON array in the same order; reserving first avoids regrowth for the 53
// registry names.
nlohmann::json string_array(std::span<const std::string_view> names) {
  nlohmann::json out = nlohmann::json::array();
  out.get_ref<nlohmann::json::array_t&>().reserve(names.size());
  for (const std::string_view n : names) out.emplace_back(n);
  return out;
}

}  // namespace

nlohmann::json build_capabilities_document(std::span<const MethodEstimate> estimates) {
  nlohmann::json provided = nlohmann::json::array();
  for (const Domain& d : kDomains) {
    nlohmann::json methods = nlohmann::json::array();
    // Drops the empty slots, so proof, with two names, writes a two-element array.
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

  // Both are objects, so their keys come out sorted whatever the order of
  // the methods.
  nlohmann::json costs = nlohmann::json::object();
  nlohmann::json dependencies = nlohmann::json::object();
  // An estimate with neither a cost nor a dependency leaves no trace. A method that appears twice
  // keeps its later entry, since assigning by key replaces the earlier one.
  for (const MethodEstimate& m : estimates) {
    if (m.cost) {
      nlohmann::json cost = nlohmann::json::object();
      cost["latency_ms"] = m.cost->latency_ms;
      cost["cpu"] = m.cost->cpu;
      cost["memory_bytes"] = m.cost->memory_bytes;
      // Written as false for every method; CostEstimate has no field to copy it from.
      cost["gpu_eligible"] = false;
      costs[std::string(m.method)] = std::move(cost);
    }
    if (!m.depends_on.empty()) {
      nlohmann::json on = nlohmann::json::array();
      // A single dependency is still wrapped in an array, e.g. depends_on "spine.create" becomes
      // ["spine.create"].
      on.emplace_back(m.depends_on);
      dependencies[std::string(m.method)] = std::move(on);
    }
  }

  nlohmann::json doc = nlohmann::json::object();
  doc["vantid"] = "kelvarn";
  doc["version"] = kServiceVersion;
  // A constant, not the registry's length counted: it is published as is.
  doc["count"] = std::uint64_t{53};
  // The full registry, including methods that no domain row names, such as identity.get.
  doc["methods"] = string_array(kMethodRegistry);
  doc["provided_capabilities"] = std::move(provided);
  doc["consumed_capabilities"] = string_array(kConsumed);
  doc["capabilities"] = string_array(kAdvertisedCapabilities);
  doc["cost_estimates"] = std::move(costs);
  doc["operation_dependencies"] = std::move(dependencies);
  return doc;
}

}  // namespace kelvarn::core
