/*
 * Combines literal domain, capability, cost and latency values with the method registry, the
 * current process id and the given socket path into one JSON object.
 */
#include "core/descriptors/registration_payload.hpp"

#include <unistd.h>

#include <cstdint>

#include "core/descriptors/method_registry.hpp"
#include "core/text/utf8.hpp"
#include "core/version.hpp"

namespace kelvarn::core {

nlohmann::json build_registration_payload(const std::filesystem::path& socket_path) {
  nlohmann::json methods = nlohmann::json::array();
  // All 53 names, in registry order.
  for (const std::string_view name : kMethodRegistry) methods.emplace_back(name);
  // Costs are floating-point numbers and latencies unsigned integers: the
  // number kinds show on the wire (20.0 against 50).
  nlohmann::json cost_hints = {{"anchor", 20.0}, {"ledger", 15.0}, {"permanence", 30.0}};
  nlohmann::json latency = {{"anchor", std::uint64_t{50}},
                            {"ledger", std::uint64_t{20}},
                            {"permanence", std::uint64_t{100}}};
  return {
      {"vantid", "kelvarn"},
      {"version", kServiceVersion},
      {"socket", utf8_lossy(socket_path.native())},
      {"capabilities", {"anchor", "ledger", "permanence"}},
      {"methods", std::move(methods)},
      {"signal_tiers", {"nest"}},
      {"cost_hints", std::move(cost_hints)},
      {"latency_estimates", std::move(latency)},
      {"pid", static_cast<std::uint32_t>(::getpid())},
      {"domain", "permanence"},
      {"capability_domain", "ledger"},
      {"status", "running"},
  };
}

}  // namespace kelvarn::core
