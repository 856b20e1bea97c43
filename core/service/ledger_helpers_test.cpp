// Gate selection, the attestation policy and the latest-anchor search.

#include "core/service/ledger_helpers.hpp"

#include <gtest/gtest.h>

namespace kelvarn::core {
namespace {

using ET = EntryType;

// Only the type is set, and the rest keeps its defaults. The entry kind and its payload are all
// that entry_involves_gate reads.
Entry entry_of(EntryType type) {
  Entry e;
  e.entry_type = std::move(type);
  return e;
}

TEST(EntryInvolvesGate, ComparesTheTwoGateFieldsOfTrustEntries) {
  const Entry key_exchange =
      entry_of(Boxed<ET::KeyExchange>(ET::KeyExchange{"did:local", "did:remote", {}, "out", {}}));
  const Entry registration = entry_of(Boxed<ET::TrustIssuerRegistration>(
      ET::TrustIssuerRegistration{"did:issuer", "did:registrar", "scope", {}, {}}));
  const Entry verification = entry_of(Boxed<ET::TokenVerificationCrossGate>(
      ET::TokenVerificationCrossGate{"did:issuer-gate", "did:verifier", {}, true, {}}));
  // These kinds carry "did:local" too, so a false result shows that the kind alone decides, not
  // the DIDs present.
  const Entry bond = entry_of(ET::BondLedgerRecord{"did:local", {{"gate", "did:local"}}});
  const Entry holder = entry_of(ET::SliceCheckout{{}, {}, {}, "did:local"});

  struct Case {
    const Entry* entry;
    std::string gate;
    bool involved;
  };
  // The near-misses differ by case, a trailing space, a newline or a missing suffix. Each must
  // fail, since matching is exact.
  const std::vector<Case> cases = {
      {&key_exchange, "did:local", true},
      {&key_exchange, "did:remote", true},
      {&key_exchange, "did:Remote", false},
      {&key_exchange, "did:remote ", false},
      {&key_exchange, "did:other", false},
      {&registration, "did:issuer", true},
      {&registration, "did:registrar", true},
      {&registration, "did:registrar\n", false},
      {&verification, "did:issuer-gate", true},
      {&verification, "did:verifier", true},
      {&verification, "did:issuer", false},
      // Other kinds never involve a gate, whatever DIDs they carry.
      {&bond, "did:local", false},
      {&holder, "did:local", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entry_involves_gate(*c.entry, c.gate), c.involved)
        << c.entry->entry_type.name() << " / \"" << c.gate << "\"";
  }
}

TEST(AttestationRequired, EachRequirement) {
  using R = AttestationRequirement;
  const R none{R::None{}};
  const R boundary{R::BoundaryOnly{}};
  const R all{R::AllOperations{}};
  const R selective{R::Selective{{"transfer", "read"}}};
  // Selective with an empty list requires nothing for any operation.
  const R empty_selective{R::Selective{{}}};
  struct Case {
    const R* requirement;
    std::string operation;
    bool required;
  };
  const std::vector<Case> cases = {
      {&none, "anchor", false},
      {&none, "depart", false},
      {&boundary, "anchor", true},
      {&boundary, "depart", true},
      {&boundary, "Anchor", false},
      {&boundary, "anchor ", false},
      {&boundary, "ancho", false},
      {&boundary, "departs", false},
      {&boundary, "read", false},
      {&boundary, "", false},
      {&all, "", true},
      {&all, "anything", true},
      {&selective, "read", true},
      {&selective, "transfer", true},
      {&selective, "Read", false},
      {&selective, "anchor", false},
      {&empty_selective, "anchor", false},
      {&empty_selective, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attestation_required(*c.requirement, c.operation), c.required)
        << c.requirement->value.index() << " / \"" << c.operation << "\"";
  }
  // A waypoint without its own configuration requires no attestation.
  EXPECT_FALSE(attestation_required(default_waypoint_config().operation_attestation, "anchor"));
}

// The anchor's block height is set to its position, so a test can check the payload as well as the
// index it finds.
ET::PublicChainAnchor anchor(std::uint64_t block_height) {
  ET::PublicChainAnchor a;
  a.anchor_target = Boxed<AnchorTarget>(AnchorTarget{AnchorTarget::Bitcoin{}});
  a.tx_ref = "tx" + std::to_string(block_height);
  a.block_height = block_height;
  return a;
}

// A spine of `height` entries with anchors at the given positions.
Spine spine_with_anchors(std::uint64_t height, std::vector<std::uint64_t> anchors) {
  // Spine::create gives the genesis entry at position 0, so filling starts at 1 and the spine ends
  // with `height` entries.
  Spine s = Spine::create("did:owner", std::nullopt, default_spine_config()).value();
  for (std::uint64_t pos = 1; pos < height; ++pos) {
    const bool is_anchor = std::ranges::find(anchors, pos) != anchors.end();
    EntryType t = is_anchor ? EntryType(Boxed<ET::PublicChainAnchor>(anchor(pos)))
                            : EntryType(ET::MetadataUpdate{"k", std::to_string(pos)});
    // next_entry builds the entry on the current tip, so each append extends the chain in order.
    EXPECT_TRUE(s.append(s.next_entry(std::move(t))));
  }
  return s;
}

TEST(FindLatestAnchor, NewestAnchorWithinTheHeight) {
  struct Case {
    std::uint64_t height;
    std::vector<std::uint64_t> anchors;
    std::uint64_t want;
  };
  // With anchors at 3 and 7 the newer one wins. An anchor at 9 is found at the last position. An
  // anchor at 1 is found although eight later entries follow.
  const std::vector<Case> cases = {
      {10, {3, 7}, 7},
      {10, {9}, 9},  // the last entry
      {10, {1}, 1},
  };
  for (const auto& c : cases) {
    const Spine s = spine_with_anchors(c.height, c.anchors);
    auto found = find_latest_anchor(s);
    ASSERT_TRUE(found) << c.want;
    EXPECT_EQ(found->index, c.want);
    EXPECT_EQ(*found, *s.entries[c.want]);  // a full copy
    EXPECT_EQ(found->entry_type.get_if<ET::PublicChainAnchor>()->block_height, c.want);
  }
}

TEST(FindLatestAnchor, LooksOnlyAtPositionsBelowTheHeightThatTheSpineHolds) {
  Spine s = spine_with_anchors(10, {3, 7});
  // Entries held beyond the height are not looked at.
  s.height = 5;
  EXPECT_EQ(find_latest_anchor(s)->index, 3u);
  // Positions the list does not hold are skipped.
  s.height = 50;
  EXPECT_EQ(find_latest_anchor(s)->index, 7u);
  // At height 3 the anchors at 3 and 7 lie outside positions 0 to 2, so no anchor is found.
  s.height = 3;
  EXPECT_EQ(find_latest_anchor(s).error().to_string(),
            "internal error: no PublicChainAnchor entry found on spine");
}

TEST(FindLatestAnchor, FailsWithoutAnAnchor) {
  // At height 1 the spine holds only its genesis entry.
  const Spine fresh = spine_with_anchors(1, {});
  auto r = find_latest_anchor(fresh);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), KelvarnError::internal("no PublicChainAnchor entry found on spine"));

  Spine empty = fresh;
  // Height 0 bounds the search to no positions at all.
  empty.height = 0;
  EXPECT_FALSE(find_latest_anchor(empty));
  // Five metadata updates after genesis still give no anchor.
  EXPECT_FALSE(find_latest_anchor(spine_with_anchors(6, {})));
}

}  // namespace
}  // namespace kelvarn::core
