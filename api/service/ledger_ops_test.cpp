// The bond and trust ledgers on a real ledger service: their system spines,
// the bond index, what a refused or failed append leaves behind, and the
// trust queries. Concurrent stores through the real binary are in
// tests/ledger_concurrency_test.cpp.

#include "api/service/ledger_ops.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "api/service/spine_ops.hpp"
#include "testing/support/operations.hpp"
#include "testing/support/recording_publisher.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::api {
namespace {

using core::EntryType;
using core::GossipEventKind;
using core::SystemLedger;
using kelvarn::testing::run_sync;
using nlohmann::json;

constexpr const char* kBondOwner = "did:vantid:kelvarn:bond-ledger";
constexpr const char* kTrustOwner = "did:vantid:kelvarn:trust-ledger";

EntryType key_exchange(const char* local, const char* remote) {
  return core::Boxed<EntryType::KeyExchange>(
      EntryType::KeyExchange{local, remote, {}, "outbound", std::nullopt});
}
EntryType token_verification(const char* issuer, const char* verifier) {
  return core::Boxed<EntryType::TokenVerificationCrossGate>(
      EntryType::TokenVerificationCrossGate{issuer, verifier, {}, true, std::nullopt});
}
EntryType issuer_registration(const char* issuer, const char* gate) {
  return core::Boxed<EntryType::TrustIssuerRegistration>(
      EntryType::TrustIssuerRegistration{issuer, gate, "payments", {"mint"}, std::nullopt});
}

class LedgerOps : public ::testing::Test {
 protected:
  LedgerOps() { svc.ledger().set_gossip_publisher(publisher); }

  ApiResult<BondLedgerStoreResult> store(std::string id, json data) {
    return run_sync(bond_ledger_store(svc, BondLedgerStoreRequest{std::move(id), std::move(data)}));
  }
  json retrieve(std::string id) {
    auto r = bond_ledger_retrieve(svc, BondLedgerRetrieveRequest{std::move(id)});
    EXPECT_TRUE(r);
    return r ? r->data : json("retrieve failed");
  }
  std::vector<std::string> list() { return bond_ledger_list(svc, {})->bonds; }
  ApiResult<TrustAnchorResult> anchor(EntryType type) {
    return run_sync(trust_anchor(svc, TrustAnchorRequest{std::move(type)}));
  }
  std::vector<EntryType> query(const char* gate) {
    return trust_query(svc, TrustQueryRequest{gate})->events;
  }
  std::uint64_t count() { return trust_event_count(svc, {})->count; }

  core::Spine ledger_spine(SystemLedger which) {
    const auto id = svc.ledger().ledger_spine(which);
    EXPECT_TRUE(id);
    return id ? *svc.ledger().store().get_spine(*id) : core::Spine{};
  }
  // A spine of `owner` in the owner index, made by the core directly: callers
  // cannot create one for the service's own identities.
  core::Uuid own_spine(const char* owner) {
    return svc.ledger().create_spine(core::Did(owner), std::string("notes")).value();
  }

  KelvarnApiService svc;
  std::shared_ptr<kelvarn::testing::RecordingPublisher> publisher =
      std::make_shared<kelvarn::testing::RecordingPublisher>();
};

// The first store creates the ledger's spine, holding the genesis entry and
// the record; later stores append to that spine, each announced. The spine is
// the service's own: a caller's spine for the same DID is another spine, made
// before or after, and never taken for the ledger.
TEST_F(LedgerOps, StoresAppendToOneSystemSpineOutsideTheOwnerIndex) {
  const core::Uuid callers = own_spine(kBondOwner);
  EXPECT_FALSE(svc.ledger().ledger_spine(SystemLedger::Bond));

  ASSERT_TRUE(store("b1", {{"a", 1}}));
  ASSERT_TRUE(store("b2", nullptr));
  const core::Spine spine = ledger_spine(SystemLedger::Bond);
  EXPECT_NE(spine.id, callers);
  EXPECT_EQ(spine.owner, kBondOwner);
  EXPECT_EQ(spine.name, "bond-ledger");
  EXPECT_EQ(spine.config, core::default_spine_config());
  ASSERT_EQ(spine.height, 3u);
  EXPECT_TRUE(spine.entries[0]->entry_type.is<EntryType::Genesis>());
  const std::vector<EntryType> records = {EntryType::BondLedgerRecord{"b1", {{"a", 1}}},
                                          EntryType::BondLedgerRecord{"b2", nullptr}};
  ASSERT_EQ(publisher->events.size(), 2u);  // the genesis entry is not announced
  for (std::size_t i = 1; i <= 2; ++i) {
    const core::Entry& e = *spine.entries[i];
    EXPECT_EQ(e.index, i);
    EXPECT_EQ(e.committer, kBondOwner);
    EXPECT_EQ(e.entry_type, records[i - 1]);
    EXPECT_FALSE(e.payload);
    EXPECT_TRUE(e.metadata.empty());
    EXPECT_TRUE(e.signature.empty());
    const core::GossipEvent& g = publisher->events[i - 1];
    EXPECT_EQ(g.kind, GossipEventKind::CasHave);
    EXPECT_EQ(g.spine_id, spine.id);
    EXPECT_EQ(g.entry_hash, e.compute_hash().value());
    EXPECT_EQ(g.height, i);
  }
  EXPECT_EQ(svc.ledger().store().get_entry(spine.tip)->index, 2u);

  // The owner index still names the caller's spine, and the trust ledger has
  // none of its own yet.
  EXPECT_EQ(own_spine(kBondOwner), callers);
  EXPECT_FALSE(svc.ledger().ledger_spine(SystemLedger::Trust));
  EXPECT_EQ(svc.ledger().spine_count(), 2u);
}

// The index keeps the latest value per id, whatever JSON it is; null is
// stored like any value and reads back like an unknown id.
TEST_F(LedgerOps, RetrieveAndListReadTheLatestValues) {
  EXPECT_EQ(retrieve("b1"), nullptr);
  EXPECT_TRUE(list().empty());

  const std::vector<json> values = {
      {{"a", 1}}, 7, "seven", json::array({1, "x", nullptr}), -2.5, true, json::object(), nullptr};
  for (const json& v : values) {
    ASSERT_TRUE(store("b1", v));
    EXPECT_EQ(retrieve("b1"), v) << v.dump();
  }
  ASSERT_TRUE(store("b2", {{"k", "v"}}));
  ASSERT_TRUE(store("", 0));  // an empty id is an id
  EXPECT_EQ(retrieve("b2"), json({{"k", "v"}}));
  EXPECT_EQ(retrieve("B2"), nullptr);
  EXPECT_EQ(retrieve(""), 0);
  EXPECT_EQ(list(), (std::vector<std::string>{"", "b1", "b2"}));
  // The spine keeps every version.
  EXPECT_EQ(ledger_spine(SystemLedger::Bond).height, values.size() + 3);
}

// A refused append stores nothing of the bond: the index keeps its old value
// and nothing is announced. A spine created by a store that then failed stays
// the ledger's spine.
TEST_F(LedgerOps, FailedStoresLeaveTheIndexAlone) {
  // Data without a canonical form (binary JSON, which no request can carry)
  // fails the very first append, after the spine was created.
  auto unhashable = store("b1", {{"x", json::binary({1})}});
  ASSERT_FALSE(unhashable);
  EXPECT_EQ(unhashable.error().kind(), ApiError::Kind::Serialization);
  const core::Uuid id = ledger_spine(SystemLedger::Bond).id;
  EXPECT_EQ(ledger_spine(SystemLedger::Bond).height, 1u);
  EXPECT_EQ(retrieve("b1"), nullptr);
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(publisher->events.empty());

  ASSERT_TRUE(store("b1", {{"v", 1}}));
  EXPECT_EQ(ledger_spine(SystemLedger::Bond).id, id);
  EXPECT_EQ(ledger_spine(SystemLedger::Bond).height, 2u);

  // No caller can seal the ledger, its owner included ...
  auto seal = spine_seal(svc, SealSpineRequest{id, kBondOwner, std::nullopt});
  ASSERT_FALSE(seal);
  EXPECT_EQ(seal.error().kind(), ApiError::Kind::PermissionDenied);
  ASSERT_TRUE(store("b1", {{"v", 2}}));

  // ... but a sealed ledger spine refuses the append.
  ASSERT_TRUE(svc.ledger().seal_spine(id, std::nullopt));
  const std::size_t announced = publisher->events.size();
  auto sealed = store("b1", {{"v", 3}});
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().to_string(), "spine is sealed: " + id.to_string());
  EXPECT_EQ(retrieve("b1"), json({{"v", 2}}));
  EXPECT_EQ(publisher->events.size(), announced);
}

// Only trust events are anchored; anything else is refused before the trust
// spine is created or read.
TEST_F(LedgerOps, AnchorRefusesOtherEntryTypes) {
  const std::vector<EntryType> refused = {
      EntryType::Genesis{},
      EntryType::SessionCommit{},
      EntryType::Custom{"urn:x", {}},
      EntryType::BondLedgerRecord{"b", nullptr},
      EntryType::MetadataUpdate{"k", "v"},
  };
  for (const EntryType& type : refused) {
    auto r = anchor(type);
    ASSERT_FALSE(r) << type.name();
    EXPECT_EQ(r.error().to_string(),
              "internal error: trust.anchor requires a trust-domain entry type");
  }
  EXPECT_FALSE(svc.ledger().ledger_spine(SystemLedger::Trust));
  EXPECT_EQ(svc.ledger().spine_count(), 0u);
  EXPECT_EQ(count(), 0u);
  EXPECT_TRUE(query("did:a").empty());
}

TEST_F(LedgerOps, AnchoredEventsAreCountedAndFoundByGate) {
  EXPECT_EQ(count(), 0u);
  EXPECT_TRUE(query("did:b").empty());

  const std::vector<EntryType> events = {key_exchange("did:a", "did:b"),
                                         token_verification("did:b", "did:c"),
                                         issuer_registration("did:d", "did:e")};
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto r = anchor(events[i]);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->index, i + 1);
    const core::Spine spine = ledger_spine(SystemLedger::Trust);
    EXPECT_EQ(r->entry_hash, spine.tip);
    EXPECT_EQ(r->entry_hash, spine.entries[i + 1]->compute_hash().value());
    EXPECT_EQ(spine.entries[i + 1]->entry_type, events[i]);
    EXPECT_EQ(spine.entries[i + 1]->committer, kTrustOwner);
    EXPECT_EQ(count(), i + 1);
  }
  const core::Spine spine = ledger_spine(SystemLedger::Trust);
  EXPECT_EQ(spine.owner, kTrustOwner);
  EXPECT_EQ(spine.name, "trust-ledger");
  ASSERT_EQ(publisher->events.size(), 3u);
  EXPECT_EQ(publisher->events[2].entry_hash, spine.tip);
  EXPECT_EQ(publisher->events[2].height, 3u);

  struct Case {
    const char* gate;
    std::vector<EntryType> found;
  };
  const std::vector<Case> cases = {
      {"did:b", {events[0], events[1]}},  // in spine order
      {"did:a", {events[0]}},
      {"did:c", {events[1]}},
      {"did:d", {events[2]}},
      {"did:e", {events[2]}},
      {"did:B", {}},  // byte for byte
      {"did:vantid:kelvarn:trust-ledger", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(query(c.gate), c.found) << c.gate;

  // The ledgers are apart: a bond is no trust event.
  ASSERT_TRUE(store("did:a", "did:a"));
  EXPECT_EQ(count(), 3u);
  EXPECT_EQ(query("did:a").size(), 1u);
  EXPECT_NE(ledger_spine(SystemLedger::Bond).id, spine.id);
}

// The reads hold the service read lock; the two ledger writes hold it too,
// and their ledger's mutex after it, so a holder of that mutex keeps them
// waiting.
TEST_F(LedgerOps, EachOperationHoldsTheLocksItsRowDeclares) {
  struct Case {
    const char* method;
    json params;
    std::optional<SystemLedger> ledger;  // the ledger whose mutex it takes
  };
  const json registration = {{"TrustIssuerRegistration",
                              {{"issuer_did", "did:key:i"},
                               {"registering_gate", "did:key:g"},
                               {"trust_scope", "s"},
                               {"capabilities", json::array()},
                               {"expires_at", nullptr}}}};
  const std::vector<Case> cases = {
      {"bonding.ledger.store", {{"bond_id", "b"}, {"data", 1}}, SystemLedger::Bond},
      {"bonding.ledger.retrieve", {{"bond_id", "b"}}, std::nullopt},
      {"bonding.ledger.list", json::object(), std::nullopt},
      {"trust.anchor", {{"entry_type", registration}}, SystemLedger::Trust},
      {"trust.query", {{"gate_did", "did:key:g"}}, std::nullopt},
      {"trust.event_count", json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const OperationRow* row = find_operation(c.method);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->mode, c.ledger ? LockMode::ReadPlusLedgerMutex : LockMode::Read);
    kelvarn::testing::expect_lock_use(svc, *row, c.params, false, true);
    if (!c.ledger) continue;

    auto op = row->bind_json(svc, c.params);
    ASSERT_TRUE(op);
    std::optional<core::AsyncSemaphore::Permit> held =
        run_sync(svc.ledger().ledger_mutex(*c.ledger).acquire());
    asio::io_context ctx;
    bool done = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          co_await run_operation(row->mode, **op);
          done = true;
        },
        asio::detached);
    ctx.poll();
    EXPECT_FALSE(done) << "ran while another held the ledger's mutex";
    held.reset();
    ctx.restart();
    ctx.run();
    EXPECT_TRUE(done);
    EXPECT_EQ((*op)->error(), nullptr);
  }
}

}  // namespace
}  // namespace kelvarn::api
