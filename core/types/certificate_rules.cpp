#include <utility>

#include "core/clock.hpp"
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

}  // namespace kelvarn::core
