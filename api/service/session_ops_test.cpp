// The session and braid operations on a real ledger service: the session
// digest against an independent computation, commits with and without a
// signer, braid commits and their announcements, result forms and locks.

#include "api/service/session_ops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/service/entry_ops.hpp"
#include "api/service/operation.hpp"
#include "api/service/spine_ops.hpp"
#include "core/canonical/canonical.hpp"
#include "core/json/writer.hpp"
#include "testing/support/json_text.hpp"
#include "testing/support/operations.hpp"
#include "testing/support/recording_publisher.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::api {
namespace {

using core::EntryType;
using core::GossipEventKind;
using kelvarn::testing::run_sync;
using ::testing::ElementsAre;

// Every byte of the hash is set to fill, giving recognisable values such as hash_of(7) for a
// merkle root and hash_of(9) for a braid hash.
core::Hash32 hash_of(std::uint8_t fill) {
  core::Hash32 h{};
  h.fill(fill);
  return h;
}

// The digest computed from scratch: the two ids' bytes and each entry's hash
// computed afresh, in one buffer.
core::Hash32 expected_digest(const core::Uuid& session, const core::Uuid& spine,
                             const std::vector<core::EntryPtr>& entries) {
  // The session id's bytes go first and the spine id's after them; the test that swaps the two ids
  // relies on this order.
  std::vector<std::uint8_t> bytes(session.bytes.begin(), session.bytes.end());
  bytes.insert(bytes.end(), spine.bytes.begin(), spine.bytes.end());
  for (const auto& e : entries) {
    // Each hash is recomputed from the entry's content rather than read from the service, so the
    // check does not depend on what the service computed.
    const core::Hash32 h = *e->compute_hash();
    bytes.insert(bytes.end(), h.begin(), h.end());
  }
  // A single BLAKE3 pass runs over the whole buffer; with no entries it covers only the two ids'
  // 16 bytes each.
  return core::blake3_hash(std::span<const std::uint8_t>(bytes));
}

// Each test gets a new service holding one spine owned by "did:owner", at height 1 (its genesis
// entry), plus new session and braid ids.
class SessionOps : public ::testing::Test {
 protected:
  // EXPECT_TRUE is used here because gtest's ASSERT macros can only be used in functions that
  // return void.
  core::Uuid create(const char* owner) {
    auto r = spine_create(svc, CreateSpineRequest{"s", owner, std::nullopt});
    EXPECT_TRUE(r) << r.error().to_string();
    return r->spine_id;
  }
  // This returns a copy of the stored spine, so later appends do not change a value already taken.
  core::Spine stored(const core::Uuid& id) { return *svc.ledger().store().get_spine(id); }
  // Entries are taken from index from to the end; on a spine of height 8, from 6 gives the entries
  // at 6 and 7.
  std::vector<core::EntryPtr> entries(const core::Uuid& id, std::size_t from) {
    const core::Spine s = stored(id);
    std::vector<core::EntryPtr> out;
    for (std::size_t i = from; i < s.entries.size(); ++i) out.push_back(s.entries[i]);
    return out;
  }
  // Each call appends a MetadataUpdate with key "k"; a failing ASSERT ends only this helper, not
  // the calling test.
  void append(const core::Uuid& id, const char* value) {
    ASSERT_TRUE(run_sync(entry_append(
        svc, AppendEntryRequest{id, EntryType::MetadataUpdate{"k", value}, std::nullopt, {}})));
  }
  // The committer is always "did:worker", and run_sync drives the coroutine to completion before
  // returning.
  ApiResult<DehydrateSessionResult> dehydrate(const core::Uuid& spine, const core::Uuid& session,
                                              std::optional<std::string> type = std::nullopt) {
    return run_sync(
        session_dehydrate(svc, DehydrateSessionRequest{spine, session, "did:worker", type}));
  }
  // The merkle root hash_of(7), the vertex count 42 and "did:session-committer" are fixed, so the
  // tests can find them in the appended entry.
  ApiResult<CommitSessionResult> commit(const core::Uuid& spine, const core::Uuid& session) {
    return run_sync(session_commit(
        svc, CommitSessionRequest{spine, session, hash_of(7), 42, "did:session-committer"}));
  }
  // Every braid commit uses the fixture's braid_id, the braid hash hash_of(9) and "did:braider" as
  // committer.
  ApiResult<CommitBraidResult> braid(const core::Uuid& spine, std::vector<core::Did> subjects) {
    return braid_commit(
        svc, CommitBraidRequest{spine, braid_id, hash_of(9), std::move(subjects), "did:braider"});
  }

  // The service is declared before spine, and members are initialised in declaration order, so it
  // exists by the time create runs.
  KelvarnApiService svc;
  const core::Uuid spine = create("did:owner");
  const core::Uuid session = core::Uuid::new_v7();
  const core::Uuid braid_id = core::Uuid::new_v7();
};

// ------------------------------------------------------------------ dehydrate

TEST_F(SessionOps, DehydrationCoversWhatFollowsTheLastSessionCommit) {
  // No session commit yet: the whole spine, genesis included.
  auto fresh = dehydrate(spine, session);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  // A count of 1 means the genesis entry alone, since the spine has no session commit yet.
  EXPECT_EQ(fresh->entry_count, 1u);
  EXPECT_EQ(fresh->session_hash, expected_digest(session, spine, entries(spine, 0)));
  // The ids enter session first: swapping them changes the digest.
  EXPECT_NE(fresh->session_hash, expected_digest(spine, session, entries(spine, 0)));

  append(spine, "a");
  append(spine, "b");
  auto grown = dehydrate(spine, session);
  // With still no commit, the range is genesis plus "a" and "b", all starting from index 0.
  EXPECT_EQ(grown->entry_count, 3u);
  EXPECT_EQ(grown->session_hash, expected_digest(session, spine, entries(spine, 0)));

  // Right after a commit the range is empty: the digest covers the ids alone.
  ASSERT_TRUE(commit(spine, session));
  // The commit just made sits at index 3, so nothing follows it.
  auto empty = dehydrate(spine, session);
  EXPECT_EQ(empty->entry_count, 0u);
  EXPECT_EQ(empty->session_hash, expected_digest(session, spine, {}));

  // Only what follows the latest of several commits counts.
  append(spine, "c");
  // After this step "c" is at index 4, the second commit at 5, and "d" and "e" at 6 and 7; that is
  // why the range below starts at 6 and the height is 8.
  ASSERT_TRUE(commit(spine, session));
  append(spine, "d");
  append(spine, "e");
  auto after = dehydrate(spine, session);
  EXPECT_EQ(after->entry_count, 2u);
  EXPECT_EQ(after->session_hash, expected_digest(session, spine, entries(spine, 6)));

  // Nothing was appended by dehydrating, and an unchanged spine gives the
  // same digest again.
  EXPECT_EQ(stored(spine).height, 8u);
  // The digest includes no timestamp, so dehydrating the same unchanged range twice gives the same
  // hash.
  EXPECT_EQ(dehydrate(spine, session)->session_hash, after->session_hash);
}

TEST_F(SessionOps, DehydrationEchoesTheRequest) {
  struct Case {
    std::optional<std::string> type;
    const char* answered;
  };
  // An absent type is answered as "session", while an empty string is echoed as empty; only
  // absence gets the default.
  for (const Case& c : {Case{std::nullopt, "session"}, Case{"game", "game"}, Case{"", ""}}) {
    auto r = dehydrate(spine, session, c.type);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->session_type, c.answered);
    EXPECT_EQ(r->spine_id, spine);
    EXPECT_EQ(r->session_id, session);
    // The committer echoed is the request's "did:worker", not the spine's owner.
    EXPECT_EQ(r->committer.view(), "did:worker");
    // The test checks only that a timestamp was set, not its value.
    EXPECT_GT(r->dehydrated_at, 0u);
  }
  // Declaration order for the binary RPC, sorted keys for JSON-RPC.
  auto r = dehydrate(spine, session);
  // write_json_text follows the field order declared in the Record specialisation.
  EXPECT_THAT(testing::json_keys(core::json::write_json_text(*r)),
              ElementsAre("spine_id", "session_id", "session_hash", "entry_count", "dehydrated_at",
                          "committer", "session_type"));
  std::string sorted;
  // The sorted writer puts the keys in alphabetical order.
  core::json::append_record_text_sorted(sorted, *r);
  EXPECT_THAT(testing::json_keys(sorted),
              ElementsAre("committer", "dehydrated_at", "entry_count", "session_hash", "session_id",
                          "session_type", "spine_id"));
}

TEST_F(SessionOps, UnknownSpinesAreRefused) {
  const core::Uuid unknown = core::Uuid::new_v7();
  // All three operations refuse an unknown spine with the same error text.
  const std::string text = "spine not found: " + unknown.to_string();
  auto dehydrated = dehydrate(unknown, session);
  ASSERT_FALSE(dehydrated);
  EXPECT_EQ(dehydrated.error().to_string(), text);
  auto committed = commit(unknown, session);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().to_string(), text);
  auto braided = braid(unknown, {});
  ASSERT_FALSE(braided);
  EXPECT_EQ(braided.error().to_string(), text);
  // The only entry in the ledger is still the fixture's genesis entry, so none of the refused
  // calls appended anything.
  EXPECT_EQ(svc.ledger().entry_count(), 1u);
}

// ------------------------------------------------------------------ commit

TEST_F(SessionOps, CommitAppendsASessionCommitAsTheSpineOwner) {
  // The recording publisher keeps every gossip event the ledger announces, in order.
  auto publisher = std::make_shared<kelvarn::testing::RecordingPublisher>();
  svc.ledger().set_gossip_publisher(publisher);
  auto r = commit(spine, session);
  ASSERT_TRUE(r) << r.error().to_string();
  const core::Spine after = stored(spine);
  // The height is genesis plus the one SessionCommit.
  ASSERT_EQ(after.height, 2u);
  const core::Entry& entry = *after.entries[1];
  EXPECT_EQ(r->index, 1u);
  // The commit hash is both the spine's new tip and the hash recomputed from the stored entry.
  EXPECT_EQ(r->commit_hash, after.tip);
  EXPECT_EQ(r->commit_hash, *entry.compute_hash());
  // The reported commit time is the entry's own timestamp, not a separate clock reading.
  EXPECT_EQ(r->committed_at, entry.timestamp);
  EXPECT_EQ(r->spine_id, spine);
  EXPECT_EQ(r->session_id, session);
  EXPECT_EQ(r->merkle_root, hash_of(7));
  EXPECT_EQ(r->vertex_count, 42u);
  EXPECT_EQ(r->committer.view(), "did:session-committer");
  // The entry is the owner's; the session's committer is recorded inside it.
  EXPECT_EQ(entry.committer.view(), "did:owner");
  // The request's merkle root, vertex count and committer are all stored inside the SessionCommit
  // variant.
  EXPECT_EQ(entry.entry_type,
            EntryType(EntryType::SessionCommit{session, hash_of(7), 42, "did:session-committer"}));
  EXPECT_TRUE(entry.metadata.empty());
  EXPECT_FALSE(entry.payload.has_value());
  // Unsigned: no signature member at all.
  EXPECT_FALSE(r->spirex_signature.has_value());
  // skip_if_none leaves the member out entirely rather than writing null.
  EXPECT_EQ(testing::json_of(core::json::write_json_text(*r)).count("spirex_signature"), 0u);
  EXPECT_THAT(testing::json_keys(core::json::write_json_text(*r)),
              ElementsAre("spine_id", "commit_hash", "index", "committed_at", "session_id",
                          "merkle_root", "vertex_count", "committer"));

  // A session commit announces a single CasHave event, with no BraidHead, and the event's height
  // is the new entry's index.
  ASSERT_EQ(publisher->events.size(), 1u);
  EXPECT_EQ(publisher->events[0].kind, GossipEventKind::CasHave);
  EXPECT_EQ(publisher->events[0].entry_hash, r->commit_hash);
  EXPECT_EQ(publisher->events[0].height, 1u);
  // The spine's status lists the commit.
  EXPECT_EQ(stored(spine).sessions_newest_first().size(), 1u);
}

TEST_F(SessionOps, SignedCommitCarriesTheSignature) {
  // This signer returns a fixed signature and algorithm and keeps every message it is asked to
  // sign.
  auto signer = std::make_shared<testing::StubSigner>(SignatureResult{"c2lnbmVk", "ed25519"});
  svc.set_signer(signer);
  auto r = commit(spine, session);
  ASSERT_TRUE(r) << r.error().to_string();
  const core::Entry& entry = *stored(spine).entries[1];
  // The signature is stored in the entry's metadata under two keys, while the entry's signature
  // field stays empty.
  EXPECT_EQ(entry.metadata, (core::FlatMap<std::string>{{"spirex_signature", "c2lnbmVk"},
                                                        {"spirex_signature_alg", "ed25519"}}));
  EXPECT_TRUE(entry.signature.empty());
  EXPECT_EQ(r->spirex_signature, "c2lnbmVk");
  // The signature member comes last because it is declared last in the Record.
  EXPECT_EQ(testing::json_keys(core::json::write_json_text(*r)).back(), "spirex_signature");
  // The signature covers the entry as built; the commit hash the signed entry.
  core::Entry unsigned_entry = entry;
  // Clearing the metadata rebuilds the entry as it was handed to the signer, before the signature
  // was added to it.
  unsigned_entry.metadata.clear();
  ASSERT_EQ(signer->messages.size(), 1u);
  EXPECT_EQ(signer->messages[0], *core::to_canonical_bytes(unsigned_entry));
  // The commit hash, by contrast, covers the entry with its signature metadata.
  EXPECT_EQ(r->commit_hash, *entry.compute_hash());
  // Braid commits are never signed.
  ASSERT_TRUE(braid(spine, {}));
  // The braid entry at index 2 carries no metadata, and the signer was not called again.
  EXPECT_TRUE(stored(spine).entries[2]->metadata.empty());
  EXPECT_EQ(signer->messages.size(), 1u);
}

TEST_F(SessionOps, RefusedCommitsAppendAndAnnounceNothing) {
  auto publisher = std::make_shared<kelvarn::testing::RecordingPublisher>();
  svc.ledger().set_gossip_publisher(publisher);
  // A signer that fails makes the commit fail; its IPC error reaches the caller as a transport
  // error and nothing is appended.
  svc.set_signer(std::make_shared<testing::StubSigner>(
      std::unexpected(core::KelvarnError::ipc(core::IpcPhase::read(), "provider gone"))));
  auto unsigned_commit = commit(spine, session);
  ASSERT_FALSE(unsigned_commit);
  EXPECT_EQ(unsigned_commit.error().to_string(), "transport error: read: provider gone");
  EXPECT_EQ(stored(spine).height, 1u);

  // Removing the signer means the refusals that follow come from the seal alone.
  svc.set_signer(nullptr);
  ASSERT_TRUE(svc.ledger().seal_spine(spine, std::nullopt));
  // The events from sealing are cleared, so any event left afterwards would have come from the
  // refused calls.
  publisher->events.clear();
  const std::string sealed = "spine is sealed: " + spine.to_string();
  auto committed = commit(spine, session);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().to_string(), sealed);
  auto braided = braid(spine, {"did:a"});
  ASSERT_FALSE(braided);
  EXPECT_EQ(braided.error().to_string(), sealed);
  // The height is genesis plus the entry that sealing appended; the refused commit and braid added
  // nothing.
  EXPECT_EQ(stored(spine).height, 2u);
  EXPECT_TRUE(publisher->events.empty());
  // Dehydration still reads a sealed spine.
  EXPECT_TRUE(dehydrate(spine, session));
}

// ------------------------------------------------------------------ braid

TEST_F(SessionOps, BraidCommitRecordsTheBraidHashTwiceAndAnnouncesTheHead) {
  auto publisher = std::make_shared<kelvarn::testing::RecordingPublisher>();
  svc.ledger().set_gossip_publisher(publisher);
  // The run is repeated with no subjects and with two, to show that the subjects change nothing
  // that is stored.
  for (const std::vector<core::Did>& subjects :
       {std::vector<core::Did>{}, std::vector<core::Did>{"did:a", "did:b"}}) {
    publisher->events.clear();
    const std::uint64_t before = stored(spine).height;
    auto r = braid(spine, subjects);
    ASSERT_TRUE(r) << r.error().to_string();
    const core::Spine after = stored(spine);
    // Entries are indexed from 0, so the new entry's index equals the height before the append.
    EXPECT_EQ(r->index, before);
    EXPECT_EQ(r->commit_hash, after.tip);
    const core::Entry& entry = *after.entries[before];
    // The subjects and the request's committer leave no trace.
    EXPECT_EQ(entry.entry_type,
              EntryType(EntryType::BraidCommit{braid_id, hash_of(9), hash_of(9)}));
    // The entry is committed by the spine's owner, not by the request's "did:braider".
    EXPECT_EQ(entry.committer.view(), "did:owner");
    EXPECT_TRUE(entry.metadata.empty());

    // Two events are announced, in order: CasHave for the entry, then BraidHead carrying the
    // spine, the entry hash and the braid hash.
    ASSERT_EQ(publisher->events.size(), 2u);
    const core::GossipEvent& have = publisher->events[0];
    EXPECT_EQ(have.kind, GossipEventKind::CasHave);
    EXPECT_EQ(have.entry_hash, r->commit_hash);
    const core::GossipEvent& head = publisher->events[1];
    EXPECT_EQ(head.kind, GossipEventKind::BraidHead);
    EXPECT_EQ(head.spine_id, spine);
    EXPECT_EQ(head.entry_hash, r->commit_hash);
    EXPECT_EQ(head.subject_hash, hash_of(9));
  }
  // Without a publisher nothing is announced, and the commit still succeeds.
  svc.ledger().set_gossip_publisher(nullptr);
  EXPECT_TRUE(braid(spine, {}));
  // The old publisher still holds only the previous run's two events, since it was detached before
  // this commit.
  EXPECT_EQ(publisher->events.size(), 2u);
  // A result built directly with arbitrary values is written with its keys in declaration order.
  EXPECT_THAT(testing::json_keys(core::json::write_json_text(CommitBraidResult{hash_of(1), 3})),
              ElementsAre("commit_hash", "index"));
}

// ------------------------------------------------------------------ locks

TEST_F(SessionOps, EachOperationHoldsTheServiceLockAsItsRowSays) {
  const std::string id = spine.to_string();
  // The hash is written in its JSON form so it can be placed into the params below.
  const nlohmann::json root = core::json::write_json_value(hash_of(3));
  struct Case {
    const char* method;
    const char* rpc_name;
    bool writes;
    nlohmann::json params;
  };
  // Each row pairs a JSON-RPC method with its binary RPC name, whether it writes, and params with
  // keys in alphabetical order; json_of replaces $1, $2 and so on with the values given in the
  // list.
  const std::vector<Case> cases = {
      {"session.dehydrate", "DehydrateSession", false,
       testing::json_of(R"({"committer":"did:c","session_id":$1,"spine_id":$2})",
                        {session.to_string(), id})},
      {"session.commit", "CommitSession", true,
       testing::json_of(R"({"committer":"did:c","session_hash":$1,"session_id":$2,)"
                        R"("spine_id":$3,"vertex_count":1})",
                        {root, session.to_string(), id})},
      {"braid.commit", "CommitBraid", true,
       testing::json_of(R"({"braid_hash":$1,"braid_id":$2,"committer":"did:c","spine_id":$3,)"
                        R"("subjects":[]})",
                        {root, braid_id.to_string(), id})},
  };
  for (const auto& c : cases) {
    // The operation row is looked up by its JSON-RPC method name.
    const OperationRow* row = find_operation(c.method);
    ASSERT_NE(row, nullptr) << c.method;
    // Looking up the binary RPC name must return the very same row.
    EXPECT_EQ(find_rpc_operation(c.rpc_name), row) << c.method;
    // expect_lock_use runs the row's operation with these params and checks it takes the write
    // lock only when writes is true.
    testing::expect_lock_use(svc, *row, c.params, c.writes, true);
  }
}

}  // namespace
}  // namespace kelvarn::api
