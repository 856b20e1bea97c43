// A freshly minted certificate.

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/types/certificate.hpp"

namespace kelvarn::core {
namespace {

TEST(CertificateCreate, MintedCertificateHasItsStartingValues) {
  const Uuid id = *Uuid::parse("0192d4e8-1234-7abc-8def-0123456789ab");
  const Uuid spine = *Uuid::parse("0192d4e8-0000-7000-8000-000000000001");
  Hash32 mint_entry;
  mint_entry.fill(7);
  const MintInfo mint{"did:minter", spine, mint_entry, 42,
                      MintAuthority{"did:authority", Hash32{}}};
  const CertificateType type{CertificateType::Custom{"urn:t", 3}};

  const std::uint64_t before = now_nanos();
  const Certificate c = Certificate::create(id, type, "did:owner", mint);
  const std::uint64_t after = now_nanos();

  EXPECT_EQ(c.id, id);
  EXPECT_EQ(c.cert_type, type);
  EXPECT_EQ(c.version, 1u);
  EXPECT_EQ(c.owner, "did:owner");
  EXPECT_FALSE(c.holder);
  EXPECT_EQ(c.mint_info, mint);
  // Located at the mint entry, not at the mint's timestamp or minter.
  EXPECT_EQ(c.current_location, (CertificateLocation{spine, mint_entry, 0}));
  EXPECT_EQ(c.state, CertificateState{CertificateState::Active{}});
  EXPECT_EQ(c.transfer_count, 0u);
  EXPECT_FALSE(c.active_loan);
  EXPECT_EQ(c.metadata, CertificateMetadata{});
  EXPECT_GE(c.created_at, before);
  EXPECT_LE(c.created_at, after);
  EXPECT_EQ(c.updated_at, c.created_at);
}

}  // namespace
}  // namespace kelvarn::core
