// A freshly minted certificate, and when a loan expires.

#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "core/values/clock.hpp"
#include "core/types/certificate.hpp"

namespace kelvarn::core {
namespace {

// create must copy the id, type, owner and mint info, and place the certificate at the mint's
// spine and entry, index 0. It must also stamp a time that falls between two clock readings taken
// around the call.
TEST(CertificateCreate, MintedCertificateHasItsStartingValues) {
  const Uuid id = *Uuid::parse("0192d4e8-1234-7abc-8def-0123456789ab");
  const Uuid spine = *Uuid::parse("0192d4e8-0000-7000-8000-000000000001");
  Hash32 mint_entry;
  // A non-zero fill lets the location check tell the mint entry apart from a zeroed hash.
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

namespace kelvarn::core {
namespace {

// Covers the missing duration, plain conversion, zero duration and saturation, both when the sum
// overflows and when the product alone overflows.
TEST(LoanExpiry, AddsTheDurationAndSaturates) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t started;
    std::optional<std::uint64_t> duration;
    std::optional<std::uint64_t> expected;
  };
  // For example, 60 s from 1000 ns gives 60'000'000'000 + 1'000. The last case uses the largest
  // duration whose product still fits, so it is returned unclamped.
  const Case cases[] = {
      {1'000, std::nullopt, std::nullopt},
      {1'000, 60, 60'000'001'000},
      {kMax - 5, 0, kMax - 5},
      {kMax - 1'000'000'000, 1, kMax},  // exactly at the top
      {kMax - 999'999'999, 1, kMax},    // one past it
      {0, kMax, kMax},                  // the product alone overflows
      {0, kMax / 1'000'000'000, kMax / 1'000'000'000 * 1'000'000'000},
  };
  for (const Case& c : cases) {
    // The streamed text names the case that failed.
    EXPECT_EQ(loan_expires_at(c.started, c.duration), c.expected)
        << c.started << " + " << c.duration.value_or(0) << " s";
  }
}

}  // namespace
}  // namespace kelvarn::core
