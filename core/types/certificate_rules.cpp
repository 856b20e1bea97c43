/*
 * Builds a freshly minted certificate and computes when a loan expires. create reads the clock
 * once, so created_at and updated_at are equal, and places the certificate at the mint entry.
 * loan_expires_at converts seconds to nanoseconds and clamps the result to the largest u64.
 */
#include <limits>
#include <utility>

#include "core/values/clock.hpp"
#include "core/types/certificate.hpp"

namespace kelvarn::core {

Certificate Certificate::create(Uuid id, CertificateType cert_type, const Did& owner,
                                const MintInfo& mint_info) {
  const std::uint64_t now = now_nanos();
  Certificate c;
  c.id = id;
  c.cert_type = std::move(cert_type);
  c.version = 1;
  c.owner = owner;
  c.mint_info = mint_info;
  c.current_location = CertificateLocation{mint_info.spine, mint_info.entry, 0};
  c.state = CertificateState{CertificateState::Active{}};
  c.transfer_count = 0;
  c.created_at = now;
  c.updated_at = now;
  return c;
}

std::optional<std::uint64_t> loan_expires_at(std::uint64_t started_at,
                                             std::optional<std::uint64_t> duration_secs) {
  if (!duration_secs) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
  // Dividing the headroom first catches both the product overflow and the sum overflow. For
  // example, with a start of max - 1e9 and 1 s, the headroom divided by 1e9 is 1, the check
  // passes, and the result is exactly max.
  if (*duration_secs > (kMax - started_at) / kNanosPerSecond) return kMax;
  return started_at + *duration_secs * kNanosPerSecond;
}

}  // namespace kelvarn::core
