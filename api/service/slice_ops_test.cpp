// The slice operations on a real ledger service: anchoring under the
// waypoint's attestation policy, with stand-in providers, and checkout.

#include "api/service/slice_ops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "api/service/spine_ops.hpp"
#include "core/values/clock.hpp"
#include "testing/support/operations.hpp"
#include "testing/support/recording_publisher.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::api {
namespace {

using core::AttestationRequirement;
using core::EntryType;
using kelvarn::testing::run_sync;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads the UUID version from the high four bits of byte 6, as RFC 9562 lays it out. A
// time-ordered v7 id carries 0x7 in that nibble, so the function answers 7 for it.
int uuid_version(const core::Uuid& id) {
  return id.bytes[6] >> 4;
}

// An attestation provider that answers as it is told and keeps what it was asked.
class StandInProvider final : public core::AttestationProvider {
 public:
  // Each mode picks one outcome of attest: an approval, a denial with or without a reason, an
  // error result, an exception thrown from the coroutine, or a wait that outlasts the test.
  enum class Mode { Approve, DenyWithReason, DenyWithoutReason, Fail, Throw, Hang };
  explicit StandInProvider(Mode mode) : mode_(mode) {}

  asio::awaitable<core::Result<core::AttestationAnswer>> attest(
      core::AttestationRequest request) override {
    // The request is recorded before any outcome, so even the throwing and hanging modes leave
    // exactly one entry per call. ProviderAnswers counts on that.
    requests.push_back(request);
    switch (mode_) {
      case Mode::Approve:
        co_return core::AttestationAnswer{true, std::nullopt};
      case Mode::DenyWithReason:
        co_return core::AttestationAnswer{false, "outside opening hours"};
      case Mode::DenyWithoutReason:
        co_return core::AttestationAnswer{false, std::nullopt};
      case Mode::Fail:
        co_return std::unexpected(core::KelvarnError::network("attestation peer unreachable"));
      case Mode::Throw:
        throw std::runtime_error("provider crashed");
      // The one-hour timer outlasts every deadline the tests set. The hang row therefore relies on
      // the service's attestation deadline to end the call.
      case Mode::Hang: {
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await never.async_wait(asio::use_awaitable);
        break;
      }
    }
    // Reached only after the hang timer completes, so that path ends the same way as Approve.
    co_return core::AttestationAnswer{true, std::nullopt};
  }

  // Public so a test can inspect each request after the call, in the order they arrived.
  std::vector<core::AttestationRequest> requests;

 private:
  Mode mode_;
};

class SliceOps : public ::testing::Test {
 protected:
  // Each call in these tests names a distinct owner, so each one makes a new spine whose only
  // entry is its genesis, at height 1.
  core::Uuid create(const char* owner) {
    auto r = spine_create(svc, CreateSpineRequest{"s", owner, std::nullopt});
    EXPECT_TRUE(r) << r.error().to_string();
    return r->spine_id;
  }
  // A waypoint spine with a waypoint policy, stored directly: spine creation
  // through the operations ignores any configuration.
  core::Uuid store_waypoint(AttestationRequirement requirement) {
    core::SpineConfig config;
    config.spine_type.value = core::SpineType::Waypoint{};
    core::WaypointConfig policy = core::default_waypoint_config();
    policy.operation_attestation = std::move(requirement);
    config.waypoint_config = std::move(policy);
    auto spine = core::Spine::create("did:waypoint", "waypoint", std::move(config));
    EXPECT_TRUE(spine);
    const core::Uuid id = spine->id;
    // The stored spine holds only its genesis, so the refusal rows in ProviderAnswers expect
    // height 1.
    EXPECT_TRUE(svc.ledger().store().save_appended(std::move(*spine), 0));
    return id;
  }
  // Assumes the spine exists; callers pass only ids they created or stored.
  core::Spine stored(const core::Uuid& id) { return *svc.ledger().store().get_spine(id); }
  std::uint64_t height(const core::Uuid& id) { return stored(id).height; }

  ApiResult<AnchorSliceResult> anchor(const core::Uuid& waypoint, const core::Uuid& slice,
                                      const core::Uuid& from) {
    // The request names a committer other than the waypoint's owner.
    // AnchorRecordsTheOriginTipOnTheWaypoint checks that the anchor entry is still committed by
    // the waypoint owner.
    return run_sync(
        slice_anchor(svc, AnchorSliceRequest{waypoint, slice, from, "did:not-the-committer"}));
  }
  AnchorSliceResult anchored(const core::Uuid& waypoint, const core::Uuid& slice) {
    // Always anchors from the fixture's origin spine, and fails the test on any refusal before
    // returning the value.
    auto r = anchor(waypoint, slice, origin);
    EXPECT_TRUE(r) << r.error().to_string();
    return r.value();
  }
  ApiResult<CheckoutSliceResult> checkout(const core::Uuid& waypoint, const core::Uuid& slice,
                                          const char* requester = "did:reader") {
    // slice_checkout is called directly, while slice_anchor is a coroutine that has to be driven
    // by run_sync.
    return slice_checkout(svc, CheckoutSliceRequest{waypoint, slice, requester});
  }
  // try_write yields a value only when nothing holds the service lock. A true answer therefore
  // shows that the operation released the lock on its path.
  bool lock_is_free() { return svc.lock().try_write().has_value(); }

  KelvarnApiService svc;
  // Initialized after svc because members are built in declaration order. Moving svc below these
  // fields would call create on a service not yet constructed.
  const core::Uuid origin = create("did:origin");
  // A fresh v7 id that no spine has anchored yet; each test anchors it as it needs.
  const core::Uuid slice = core::Uuid::new_v7();
};

// ------------------------------------------------------------------ anchor

TEST_F(SliceOps, AnchorRecordsTheOriginTipOnTheWaypoint) {
  auto publisher = std::make_shared<kelvarn::testing::RecordingPublisher>();
  svc.ledger().set_gossip_publisher(publisher);
  const core::Uuid waypoint = create("did:waypoint");
  const core::Hash32 origin_genesis = stored(origin).genesis;

  const AnchorSliceResult r = anchored(waypoint, slice);
  const core::Spine after = stored(waypoint);
  // Height 2 is the genesis at index 0 plus the anchor at index 1, which entries[1] reads.
  ASSERT_EQ(after.height, 2u);
  EXPECT_EQ(after.tip, r.anchor_hash);
  const core::Entry& entry = *after.entries[1];
  // The anchor names the slice, the origin spine and the origin's genesis hash. That hash is the
  // origin's tip while the origin holds only its genesis.
  EXPECT_EQ(entry.entry_type, EntryType(EntryType::SliceAnchor{slice, origin, origin_genesis}));
  EXPECT_EQ(entry.committer.view(), "did:waypoint");
  // Anchoring reads the origin but appends nothing to it.
  EXPECT_EQ(height(origin), 1u);

  // Exactly one gossip event is expected: a CasHave for the new anchor entry on the waypoint.
  ASSERT_EQ(publisher->events.size(), 1u);
  EXPECT_EQ(publisher->events[0].kind, core::GossipEventKind::CasHave);
  EXPECT_EQ(publisher->events[0].spine_id, waypoint);
  EXPECT_EQ(publisher->events[0].entry_hash, r.anchor_hash);
}

TEST_F(SliceOps, AnchorRefusals) {
  const core::Uuid waypoint = create("did:waypoint");
  const core::Uuid sealed = create("did:sealed-waypoint");
  // Sealing appends one entry, which is why the sealed waypoint ends at height 2.
  ASSERT_TRUE(svc.ledger().seal_spine(sealed, std::nullopt));
  // A spine saved with no entries at all, to show that it is refused like an unknown origin.
  core::Spine empty;
  empty.id = core::Uuid::new_v7();
  empty.owner = "did:empty";
  svc.ledger().store().save_spine(empty);
  const core::Uuid unknown = core::Uuid::new_v7();
  const core::Uuid unknown_waypoint = core::Uuid::new_v7();

  struct Row {
    core::Uuid waypoint;
    core::Uuid origin;
    std::string error;
  };
  // The unknown origin and the empty origin give the same "has no entries" message. The first row
  // also names an unknown waypoint, yet the origin error is the one reported.
  const std::vector<Row> rows = {
      // The origin is read before the waypoint.
      {unknown_waypoint, unknown,
       "invalid request: origin spine " + unknown.to_string() + " has no entries"},
      {waypoint, empty.id,
       "invalid request: origin spine " + empty.id.to_string() + " has no entries"},
      {unknown_waypoint, origin, "spine not found: " + unknown_waypoint.to_string()},
      {sealed, origin, "spine is sealed: " + sealed.to_string()},
  };
  for (const auto& row : rows) {
    auto r = anchor(row.waypoint, slice, row.origin);
    ASSERT_FALSE(r) << row.error;
    EXPECT_EQ(r.error().to_string(), row.error);
    // Each refusal must leave the lock free and append nothing; the heights after the loop confirm
    // the second part.
    EXPECT_TRUE(lock_is_free()) << row.error;
  }
  EXPECT_EQ(height(waypoint), 1u);
  EXPECT_EQ(height(sealed), 2u);
}

TEST_F(SliceOps, AttestationIsAskedOnlyWhenThePolicyRequiresIt) {
  using R = AttestationRequirement;
  struct Row {
    const char* name;
    std::optional<R> requirement;  // none: a waypoint without a waypoint policy
    bool asked;
  };
  // A Selective policy asks only when its list names "anchor". BoundaryOnly and AllOperations both
  // ask for an anchor.
  const std::vector<Row> rows = {
      {"no waypoint policy", std::nullopt, false},
      {"None", R{R::None{}}, false},
      {"Selective without anchor", R{R::Selective{{"depart", "operate"}}}, false},
      {"Selective with anchor", R{R::Selective{{"depart", "anchor"}}}, true},
      {"BoundaryOnly", R{R::BoundaryOnly{}}, true},
      {"AllOperations", R{R::AllOperations{}}, true},
  };
  for (const auto& row : rows) {
    // Each row gets a fresh waypoint, so the heights and request counts of one row do not carry
    // into the next.
    const core::Uuid waypoint =
        row.requirement ? store_waypoint(*row.requirement) : create("did:plain-waypoint");
    const std::uint64_t before = height(waypoint);

    // With no provider, rows that need attestation fail with an internal error and keep their
    // height. The other rows append without asking.
    svc.ledger().set_attestation_provider(nullptr);
    auto without = anchor(waypoint, slice, origin);
    if (row.asked) {
      ASSERT_FALSE(without) << row.name;
      EXPECT_EQ(without.error().to_string(),
                "internal error: Attestation provider not available (discover via capability "
                "'attestation')")
          << row.name;
      EXPECT_EQ(height(waypoint), before) << row.name;
    } else {
      ASSERT_TRUE(without) << row.name << ": " << without.error().to_string();
      EXPECT_EQ(height(waypoint), before + 1) << row.name;
    }

    // With an approving provider every row appends. Only rows whose policy requires attestation
    // send a request, exactly one, for the operation "anchor" with no detail.
    auto provider = std::make_shared<StandInProvider>(StandInProvider::Mode::Approve);
    svc.ledger().set_attestation_provider(provider);
    const std::uint64_t ready = height(waypoint);
    auto with = anchor(waypoint, slice, origin);
    ASSERT_TRUE(with) << row.name << ": " << with.error().to_string();
    EXPECT_EQ(height(waypoint), ready + 1) << row.name;
    ASSERT_EQ(provider->requests.size(), row.asked ? 1u : 0u) << row.name;
    if (row.asked) {
      const core::AttestationRequest& asked = provider->requests[0];
      EXPECT_EQ(asked.operation, "anchor");
      EXPECT_EQ(asked.waypoint_spine_id, waypoint);
      EXPECT_EQ(asked.slice_id, slice);
      EXPECT_FALSE(asked.detail.has_value());
    }
  }
}

// Whatever the provider does, the call ends, the lock is free again, and
// only an approval appends.
TEST_F(SliceOps, ProviderAnswers) {
  using Mode = StandInProvider::Mode;
  using namespace std::chrono_literals;
  struct Row {
    const char* name;
    Mode mode;
    std::chrono::milliseconds deadline;
    ::testing::Matcher<std::string> error;  // unused for an approval
  };
  // Denials share this prefix. A denial without a reason gets "Attestation denied" as its text.
  const std::string denied = "internal error: capability provider (attestation): ";
  // The hang row uses a 100 ms deadline so the test ends quickly, and its error must name that
  // deadline. A thrown exception and a missed deadline both surface as transport errors. A
  // provider error result surfaces as an internal error.
  const std::vector<Row> rows = {
      {"approves", Mode::Approve, 10s, ""},
      {"denies with a reason", Mode::DenyWithReason, 10s, denied + "outside opening hours"},
      {"denies without one", Mode::DenyWithoutReason, 10s, denied + "Attestation denied"},
      {"fails", Mode::Fail, 10s, "internal error: attestation peer unreachable"},
      {"throws", Mode::Throw, 10s,
       AllOf(StartsWith("transport error: "), HasSubstr("provider crashed"))},
      {"hangs", Mode::Hang, 100ms, AllOf(StartsWith("transport error: "), HasSubstr("100 ms"))},
  };
  for (const auto& row : rows) {
    const core::Uuid waypoint =
        store_waypoint(AttestationRequirement{AttestationRequirement::AllOperations{}});
    auto provider = std::make_shared<StandInProvider>(row.mode);
    svc.ledger().set_attestation_provider(provider);
    // The deadline is set per row. The hang row is last, so its short deadline applies to no other
    // call.
    svc.set_attestation_deadline(row.deadline);

    auto r = anchor(waypoint, slice, origin);
    EXPECT_EQ(provider->requests.size(), 1u) << row.name;
    EXPECT_TRUE(lock_is_free()) << row.name;
    if (row.mode == Mode::Approve) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(stored(waypoint).tip, r->anchor_hash);
      continue;
    }
    ASSERT_FALSE(r) << row.name;
    EXPECT_THAT(r.error().to_string(), row.error) << row.name;
    // Each row's waypoint starts at height 1, so a refusal must leave it there.
    EXPECT_EQ(height(waypoint), 1u) << row.name;
  }
}

// The anchor takes the write lock itself: it waits for a reader as for a
// writer, and succeeds once they let go.
TEST_F(SliceOps, AnchorTakesTheWriteLockItself) {
  const OperationRow* row = find_operation("slice.anchor");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->mode, LockMode::SelfWriteTwice);
  const core::Uuid waypoint = create("did:waypoint");
  const nlohmann::json params = {{"waypoint_spine_id", waypoint.to_string()},
                                 {"slice_id", slice.to_string()},
                                 {"origin_spine_id", origin.to_string()},
                                 {"committer", "did:c"}};
  testing::expect_lock_use(svc, *row, params, true, true);
  // Height 3 shows two anchors appended on top of the genesis during expect_lock_use.
  EXPECT_EQ(height(waypoint), 3u);
}

// ---------------------------------------------------------------- checkout

TEST_F(SliceOps, CheckoutUsesTheLatestAnchorAndRecordsEachCheckout) {
  const core::Uuid waypoint = create("did:waypoint");
  const core::Uuid other_slice = core::Uuid::new_v7();
  // Anchors land at index 1 and 2 for slice and at index 3 for other_slice. The checkout must pick
  // index 2, the latest anchor of this slice, and not the later anchor of another slice.
  anchored(waypoint, slice);
  const core::Hash32 latest = anchored(waypoint, slice).anchor_hash;  // index 2
  anchored(waypoint, other_slice);

  std::vector<core::Uuid> new_ids;
  std::vector<core::Uuid> sessions;
  for (const char* requester : {"did:reader-1", "did:reader-2"}) {
    // The timestamps taken before and after the call bound checked_out_at without depending on
    // clock resolution.
    const std::uint64_t before = core::now_nanos();
    auto r = checkout(waypoint, slice, requester);
    const std::uint64_t after = core::now_nanos();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->success);
    const core::Spine spine = stored(waypoint);
    EXPECT_EQ(r->checkout_hash, spine.tip);

    const core::Entry& entry = *spine.entries.back();
    EXPECT_EQ(entry.committer.view(), "did:waypoint");
    const auto* out = entry.entry_type.get_if<EntryType::SliceCheckout>();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->source_entry, latest);
    EXPECT_EQ(out->holder.view(), requester);
    // Each checkout mints a new v7 slice id, distinct from the anchored one, plus a separate v7
    // session id.
    EXPECT_NE(out->slice_id, slice);
    EXPECT_EQ(uuid_version(out->slice_id), 7);
    EXPECT_EQ(uuid_version(out->session_id), 7);
    new_ids.push_back(out->slice_id);
    sessions.push_back(out->session_id);

    // The ledger also keeps a checkout record keyed by the new slice id, holding the source index
    // and the time.
    const auto record = svc.ledger().checkout(out->slice_id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->holder.view(), requester);
    EXPECT_EQ(record->waypoint_owner.view(), "did:waypoint");
    EXPECT_EQ(record->waypoint_spine_id, waypoint);
    EXPECT_EQ(record->source_entry, latest);
    EXPECT_EQ(record->source_index, 2u);
    EXPECT_EQ(record->session_id, out->session_id);
    EXPECT_GE(record->checked_out_at, before);
    EXPECT_LE(record->checked_out_at, after);
  }
  EXPECT_NE(new_ids[0], new_ids[1]);
  EXPECT_NE(sessions[0], sessions[1]);
  EXPECT_NE(new_ids[0], sessions[0]);
  EXPECT_EQ(svc.ledger().checkout_count(), 2u);
  // Three anchors and two checkouts on top of the genesis give height 6.
  EXPECT_EQ(height(waypoint), 6u);
}

TEST_F(SliceOps, CheckoutRefusals) {
  const core::Uuid waypoint = create("did:waypoint");
  const core::Uuid elsewhere = create("did:elsewhere");
  const core::Uuid sealed = create("did:sealed-waypoint");
  const core::Uuid only_elsewhere = core::Uuid::new_v7();
  // Each anchor brings its spine to height 2; sealing then adds a third entry to the sealed
  // waypoint.
  anchored(waypoint, slice);
  anchored(elsewhere, only_elsewhere);
  anchored(sealed, slice);
  ASSERT_TRUE(svc.ledger().seal_spine(sealed, std::nullopt));
  const core::Uuid never = core::Uuid::new_v7();
  const core::Uuid unknown = core::Uuid::new_v7();

  auto not_found = [](const core::Uuid& s, const core::Uuid& w) {
    return "invalid request: no anchored slice " + s.to_string() + " found on waypoint " +
           w.to_string();
  };
  struct Row {
    core::Uuid waypoint;
    core::Uuid slice;
    std::string error;
  };
  // An unknown waypoint gives the same "no anchored slice" message as a known waypoint without the
  // anchor, not a spine-not-found error. A slice anchored only on another waypoint is not found
  // here.
  const std::vector<Row> rows = {
      {waypoint, never, not_found(never, waypoint)},
      {waypoint, only_elsewhere, not_found(only_elsewhere, waypoint)},
      {unknown, slice, not_found(slice, unknown)},
      {sealed, slice, "spine is sealed: " + sealed.to_string()},
  };
  for (const auto& row : rows) {
    auto r = checkout(row.waypoint, row.slice);
    ASSERT_FALSE(r) << row.error;
    EXPECT_EQ(r.error().to_string(), row.error);
  }
  // No refusal records a checkout or appends, so every height stays as it was after setup.
  EXPECT_EQ(svc.ledger().checkout_count(), 0u);
  EXPECT_EQ(height(waypoint), 2u);
  EXPECT_EQ(height(elsewhere), 2u);
  EXPECT_EQ(height(sealed), 3u);
}

// The whole waypoint spine is searched: an anchor far past its first 10,000
// entries is found, and it is preferred to an earlier one of the same slice.
TEST_F(SliceOps, CheckoutFindsAnAnchorFarDownALongWaypoint) {
  const core::Uuid waypoint = create("did:waypoint");
  anchored(waypoint, slice);  // index 1
  // The genesis sits at index 0 and the first anchor at 1. The 9,998 fillers then fill indexes 2
  // through 9,999, bringing the height to exactly 10,000.
  std::vector<EntryType> filler(9'998, EntryType::MetadataUpdate{"k", "v"});
  ASSERT_TRUE(svc.ledger().append_entry_types(waypoint, filler));
  ASSERT_EQ(height(waypoint), 10'000u);
  // This anchor lands at index 10,000, the first entry past the first 10,000.
  const core::Hash32 far = anchored(waypoint, slice).anchor_hash;  // index 10,000
  // Forty more entries follow, so the latest anchor is not the tip entry.
  ASSERT_TRUE(svc.ledger().append_entry_types(
      waypoint, std::vector<EntryType>(40, EntryType::MetadataUpdate{"k", "w"})));

  auto r = checkout(waypoint, slice);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto* out = stored(waypoint).entries.back()->entry_type.get_if<EntryType::SliceCheckout>();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->source_entry, far);
  EXPECT_EQ(svc.ledger().checkout(out->slice_id)->source_index, 10'000u);
}

}  // namespace
}  // namespace kelvarn::api
