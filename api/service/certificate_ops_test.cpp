// The certificate operations on a real ledger service: what they announce to
// the gossip peer.

#include "api/service/certificate_ops.hpp"

#include <gtest/gtest.h>

#include "api/service/spine_ops.hpp"
#include "testing/support/recording_publisher.hpp"

namespace kelvarn::api {
namespace {

using core::GossipEventKind;

// One custom certificate type that every mint in this test uses, built afresh for each call so
// each request gets its own equal value.
core::CertificateType custom_type() {
  return core::CertificateType{core::CertificateType::Custom{"urn:t", 1}};
}

// The expected heights follow from the spine's genesis at index 0: the single mint lands at 1, the
// two batch items at 2 and 3, then the loan, return and transfer at 4, 5 and 6.
TEST(CertificateOps, EachSingleWriteAnnouncesItsEntryAndABatchNothing) {
  KelvarnApiService svc;
  auto publisher = std::make_shared<kelvarn::testing::RecordingPublisher>();
  // The publisher is set before the spine is created, so the exact event count below also shows
  // that creating the spine announces nothing.
  svc.ledger().set_gossip_publisher(publisher);
  const auto spine = spine_create(svc, CreateSpineRequest{"n", "did:a", std::nullopt}).value();

  const auto minted =
      certificate_mint(svc, MintCertificateRequest{spine.spine_id, custom_type(), "did:a", {}})
          .value();
  const auto batch =
      certificate_mint_batch(
          svc, MintCertificateBatchRequest{spine.spine_id,
                                           {BatchMintItem{custom_type(), "did:b", {}},
                                            BatchMintItem{custom_type(), "did:c", {}}}})
          .value();
  // Two items, so the batch takes indexes 2 and 3 and the next single write lands at 4.
  EXPECT_EQ(batch.count, 2u);
  const auto lent = certificate_loan(svc, LoanCertificateRequest{minted.certificate_id, "did:a",
                                                                 "did:b", core::LoanTerms{}})
                        .value();
  const auto returned =
      certificate_return(svc, ReturnCertificateRequest{minted.certificate_id, "did:b"}).value();
  // The transfer comes after the return, so did:a holds the certificate again when it moves it to
  // did:d.
  const auto moved =
      certificate_transfer(svc, TransferCertificateRequest{minted.certificate_id, "did:a", "did:d"})
          .value();

  // The mint at index 1, the batch at 2 and 3 (unannounced), then 4, 5, 6.
  const std::vector<std::pair<core::Hash32, std::uint64_t>> expected = {{minted.mint_hash, 1},
                                                                        {lent.loan_hash, 4},
                                                                        {returned.return_hash, 5},
                                                                        {moved.transfer_hash, 6}};
  // ASSERT rather than EXPECT, so the loop below never indexes past the recorded events.
  ASSERT_EQ(publisher->events.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const core::GossipEvent& e = publisher->events[k];
    // Every announcement is a CasHave whose height field carries the entry's index on the spine.
    EXPECT_EQ(e.kind, GossipEventKind::CasHave);
    EXPECT_EQ(e.spine_id, spine.spine_id);
    EXPECT_EQ(e.entry_hash, expected[k].first);
    EXPECT_EQ(e.height, expected[k].second);
  }
}

}  // namespace
}  // namespace kelvarn::api
