// The permanent-storage operations, called as JSON-RPC calls them (params
// bound from JSON, run under the lock of their row, results written with
// sorted keys): commits on the committer's own spine, the parsing of ids and
// hashes given as text, commits answered as refused, and lookups by hash.

#include "api/service/permanence_ops.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/service/entry_ops.hpp"
#include "api/service/operation.hpp"
#include "api/service/session_ops.hpp"
#include "api/service/spine_ops.hpp"
#include "core/json/writer.hpp"
#include "testing/support/operations.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::api {
namespace {

using core::EntryType;
using kelvarn::testing::run_sync;
using nlohmann::json;

// Sixty-four 'a' digits, so the parsed merkle root has every byte equal to 0xaa.
const std::string kRoot(64, 'a');

// The summary's vertex_count of 12 is what the recorded SessionCommit carries.
json commit_params(std::string session_id, std::string merkle_root, json committer) {
  json params = {{"session_id", std::move(session_id)},
                 {"merkle_root", std::move(merkle_root)},
                 {"summary",
                  {{"session_type", "game"},
                   {"vertex_count", 12},
                   {"leaf_count", 3},
                   {"started_at", 1},
                   {"ended_at", 2},
                   {"outcome", "Success"}}}};
  // A discarded json leaves committer_did out entirely, so the tests can send an absent committer
  // as well as an explicit null.
  if (!committer.is_discarded()) params["committer_did"] = std::move(committer);
  return params;
}

class PermanenceOps : public ::testing::Test {
 protected:
  // The method's JSON-RPC result text, or "error: " and the error's text.
  std::string call(const char* method, const json& params) {
    // Each permanence method must have a row and an empty binary-RPC name, because these
    // operations are served on JSON-RPC only.
    const OperationRow* row = find_operation(method);
    EXPECT_NE(row, nullptr) << method;
    if (row == nullptr) return {};
    EXPECT_EQ(row->rpc_name, "") << method;
    // Params that cannot be bound come back prefixed "params: ", operation errors come back
    // prefixed "error: ", and anything else is the result text with sorted keys.
    const auto out = testing::call_operation(svc, method, params);
    if (out.unread) return "params: " + *out.unread;
    if (out.error) return "error: " + out.error->to_string();
    return out.result;
  }
  // An error answer is not valid JSON, so json::parse throws and the test fails at the call.
  json commit(const char* committer, const std::string& root = kRoot) {
    const std::string text =
        call("permanence.commit_session", commit_params(session.to_string(), root, committer));
    return json::parse(text);
  }
  // "index" is sent, but the operations read only spine_id and entry_hash.
  json lookup_params(const core::Hash32& hash, const core::Uuid& spine_id) {
    return {{"spine_id", spine_id.to_string()},
            {"entry_hash", core::hash_hex_full(hash)},
            {"index", 0}};
  }
  std::string verify(const core::Hash32& hash, const core::Uuid& spine_id) {
    return call("permanence.verify_commit", lookup_params(hash, spine_id));
  }
  std::string get(const core::Hash32& hash, const core::Uuid& spine_id) {
    return call("permanence.get_commit", lookup_params(hash, spine_id));
  }
  // Dereferences without a check, so it is called only for spines the test has just created or
  // committed to.
  core::Spine stored(const core::Uuid& id) { return *svc.ledger().store().get_spine(id); }

  // A fresh service for each test, so spine counts start at zero.
  KelvarnApiService svc;
  // One session id per test, so every commit made within a test records the same session.
  const core::Uuid session = core::Uuid::new_v7();
};

// create_spine leaves a genesis entry at index 0, so the first commit lands at entry_index 1, and
// the spine's tip equals the returned commit_id.
TEST_F(PermanenceOps, CommitsGoToTheCommittersOwnSpine) {
  const json first = commit("did:alice");
  ASSERT_EQ(first["accepted"], true) << first.dump();
  const auto spine = *core::Uuid::parse(first["spine_id"].get<std::string>());
  const core::Spine after_first = stored(spine);
  EXPECT_EQ(first, (json{{"accepted", true},
                         {"commit_id", core::hash_hex_full(after_first.tip)},
                         {"entry_index", 1},
                         {"error", nullptr},
                         {"spine_entry_hash", core::hash_hex_full(after_first.tip)},
                         {"spine_id", spine.to_string()}}));
  // The spine is the committer's, and the commit records the session as
  // "session.commit" does.
  EXPECT_EQ(after_first.owner.view(), "did:alice");
  const core::Entry& entry = *after_first.entries[1];
  EXPECT_EQ(entry.committer.view(), "did:alice");
  // The 0xaa fill is what kRoot's 64 'a' digits parse to.
  core::Hash32 root{};
  root.fill(0xaa);
  EXPECT_EQ(entry.entry_type, EntryType(EntryType::SessionCommit{session, root, 12, "did:alice"}));

  // Later commits of the same committer follow on the same spine, whatever
  // form the root takes; spine.create finds the same spine for that owner.
  const json second = commit("did:alice", "0x" + std::string(64, 'A'));
  // "0x" followed by 64 'A' digits parses to the same 0xaa bytes, and the second commit follows on
  // the same spine at index 2.
  EXPECT_EQ(second["spine_id"], first["spine_id"]);
  EXPECT_EQ(second["entry_index"], 2);
  EXPECT_EQ(second["commit_id"], core::hash_hex_full(stored(spine).tip));
  // spine_create with the same owner returns the existing spine, even under a different name.
  EXPECT_EQ(spine_create(svc, CreateSpineRequest{"any", "did:alice", std::nullopt})->spine_id,
            spine);

  // A different committer gets a spine of its own, whose first commit again sits at index 1.
  const json other = commit("did:bob");
  EXPECT_NE(other["spine_id"], first["spine_id"]);
  EXPECT_EQ(other["entry_index"], 1);
  EXPECT_EQ(svc.ledger().spine_count(), 2u);
}

TEST_F(PermanenceOps, TextParametersAreCheckedInOrder) {
  const std::string id = session.to_string();
  const json absent = json(json::value_t::discarded);
  // A two-byte character across pair 30.
  const std::string straddling = std::string(61, 'a') + "\u00e9" + "a";
  struct Case {
    std::string session_id;
    std::string merkle_root;
    json committer;
    std::string answer;
  };
  // Each case fails at the check it names, because every earlier field is valid. "0X" is not
  // stripped, so 2 + 64 = 66 digits fail the length check. In the digit cases the reported
  // position is the index of the failing two-digit pair: "aaaazz" fails at pair 2, and the
  // two-byte character in `straddling`, at bytes 61 and 62, first breaks pair 30, which spans
  // bytes 60 and 61.
  const std::vector<Case> cases = {
      // The session id is looked at first, the committer last.
      {"not-a-uuid", "zz", nullptr, "error: invalid request: invalid session_id UUID: "},
      {id, "0X" + kRoot, nullptr,
       "error: invalid request: invalid merkle_root hex: expected 64 hex chars, got 66"},
      {id, kRoot.substr(1), "did:a",
       "error: invalid request: invalid merkle_root hex: expected 64 hex chars, got 63"},
      {id, "0x", "did:a",
       "error: invalid request: invalid merkle_root hex: expected 64 hex chars, got 0"},
      {id, "aaaazz" + kRoot.substr(6), "did:a",
       "error: invalid request: invalid merkle_root hex: parse at byte 2: invalid digit found in "
       "string"},
      {id, "+f" + kRoot.substr(2), "did:a",
       "error: invalid request: invalid merkle_root hex: parse at byte 0: invalid digit found in "
       "string"},
      {id, straddling, "did:a",
       "error: invalid request: invalid merkle_root hex: parse at byte 30: invalid digit found in "
       "string"},
      {id, kRoot, nullptr,
       "error: invalid request: committer_did is required \u2014 anonymous commits violate "
       "sovereignty principles"},
      {id, kRoot, absent,
       "error: invalid request: committer_did is required \u2014 anonymous commits violate "
       "sovereignty principles"},
  };
  // starts_with is used because the first case's message ends in the UUID parser's own text. Every
  // case is refused before any lock is taken, so no spine exists afterwards.
  for (const Case& c : cases) {
    const std::string answer =
        call("permanence.commit_session", commit_params(c.session_id, c.merkle_root, c.committer));
    EXPECT_TRUE(answer.starts_with(c.answer)) << c.session_id << " / " << c.merkle_root << "\n"
                                              << answer;
  }
  // A refused request creates no spine.
  EXPECT_EQ(svc.ledger().spine_count(), 0u);
}

// The sealed spine is the committer's own spine, so the commit targets it, session_commit fails,
// and the answer has accepted false with every other member null.
TEST_F(PermanenceOps, AFailedCommitIsAnAnswerNotAnError) {
  const core::Uuid sealed =
      spine_create(svc, CreateSpineRequest{"s", "did:sealed", std::nullopt})->spine_id;
  ASSERT_TRUE(svc.ledger().seal_spine(sealed, std::nullopt));
  EXPECT_EQ(commit("did:sealed"), (json{{"accepted", false},
                                        {"commit_id", nullptr},
                                        {"entry_index", nullptr},
                                        {"error", "spine is sealed: " + sealed.to_string()},
                                        {"spine_entry_hash", nullptr},
                                        {"spine_id", nullptr}}));
  // The refused commit appended nothing after the seal.
  EXPECT_EQ(stored(sealed).height, 2u);

  // A failed signing refuses the commit, and the spine found for it stays.
  svc.set_signer(std::make_shared<testing::StubSigner>(
      std::unexpected(core::KelvarnError::ipc(core::IpcPhase::read(), "provider gone"))));
  // The spine for did:new is created in the first hold, before signing fails, so it stays and the
  // spine count reaches 2.
  const json unsigned_commit = commit("did:new");
  EXPECT_EQ(unsigned_commit["accepted"], false);
  EXPECT_EQ(unsigned_commit["error"], "transport error: read: provider gone");
  EXPECT_EQ(svc.ledger().spine_count(), 2u);

  // With a working signer the commit is signed like "session.commit".
  svc.set_signer(std::make_shared<testing::StubSigner>(SignatureResult{"c2ln", "ed25519"}));
  // This commit reuses the spine left by the refused one, and once signed its entry carries two
  // metadata items.
  const json signed_commit = commit("did:new");
  ASSERT_EQ(signed_commit["accepted"], true);
  const auto spine = *core::Uuid::parse(signed_commit["spine_id"].get<std::string>());
  EXPECT_EQ(stored(spine).entries[1]->metadata.size(), 2u);
}

// Entries are made on one spine and looked up while naming both that spine and another, which
// shows that the spine id does not narrow the lookup.
TEST_F(PermanenceOps, VerifyAndGetFindEntriesByHashAlone) {
  const core::Uuid spine =
      spine_create(svc, CreateSpineRequest{"s", "did:owner", std::nullopt})->spine_id;
  const core::Uuid elsewhere =
      spine_create(svc, CreateSpineRequest{"s", "did:other", std::nullopt})->spine_id;
  core::Hash32 some{};
  some.fill(5);
  auto session_commit_r =
      run_sync(session_commit(svc, CommitSessionRequest{spine, session, some, 1, "did:owner"}));
  ASSERT_TRUE(session_commit_r);
  auto braid_r =
      braid_commit(svc, CommitBraidRequest{spine, core::Uuid::new_v7(), some, {}, "did:owner"});
  ASSERT_TRUE(braid_r);
  const core::Hash32 genesis = stored(spine).genesis;
  // This hash was used only as a merkle root, never as an entry's hash, so no entry has it.
  const core::Hash32 unknown = some;

  for (const core::Uuid& named : {spine, elsewhere}) {
    EXPECT_EQ(verify(session_commit_r->commit_hash, named), "true");
    EXPECT_EQ(verify(braid_r->commit_hash, named), "true");
    // The genesis is found but is not a commit, so verify answers false.
    EXPECT_EQ(verify(genesis, named), "false");
    EXPECT_EQ(verify(unknown, named), "false");
    EXPECT_EQ(get(unknown, named), "null");
    // Any entry is answered in its own form, commit or not.
    for (const core::Hash32& hash : {genesis, session_commit_r->commit_hash}) {
      auto found = entry_get(svc, GetEntryRequest{spine, hash});
      // get answers with the entry's own JSON form, the same form entry_get returns, whatever the
      // entry's type.
      EXPECT_EQ(json::parse(get(hash, named)), core::json::write_json_value(*found->entry));
    }
  }

  // The spine id must be a UUID, though it narrows nothing, and is checked
  // before the hash.
  for (const char* method : {"permanence.verify_commit", "permanence.get_commit"}) {
    // With both fields bad, the spine_id error is the one reported, because the spine id is parsed
    // first.
    EXPECT_TRUE(call(method, {{"spine_id", "nope"}, {"entry_hash", "x"}, {"index", 0}})
                    .starts_with("error: invalid request: invalid spine_id UUID: "));
    EXPECT_EQ(call(method, {{"spine_id", spine.to_string()}, {"entry_hash", "abc"}, {"index", 0}}),
              "error: invalid request: invalid entry_hash hex: expected 64 hex chars, got 3");
  }
}

// The commit must wait behind a reader and behind a writer, while the lookups must run beside a
// reader; every run must also succeed.
TEST_F(PermanenceOps, CommitTakesTheWriteLockLookupsTheReadLock) {
  const core::Uuid spine =
      spine_create(svc, CreateSpineRequest{"s", "did:owner", std::nullopt})->spine_id;
  const json lookup = lookup_params(stored(spine).genesis, spine);
  struct Case {
    const char* method;
    bool writes;
    json params;
  };
  const std::vector<Case> cases = {
      {"permanence.commit_session", true, commit_params(session.to_string(), kRoot, "did:owner")},
      {"permanence.verify_commit", false, lookup},
      {"permanence.get_commit", false, lookup},
  };
  for (const auto& c : cases) {
    const OperationRow* row = find_operation(c.method);
    ASSERT_NE(row, nullptr) << c.method;
    // Each method is bound and run twice, so commit_session appends two commits to the owner's
    // spine, giving a height of 3 together with the genesis.
    testing::expect_lock_use(svc, *row, c.params, c.writes, true);
  }
  // Both commits landed on the owner's spine.
  EXPECT_EQ(stored(spine).height, 3u);
}

}  // namespace
}  // namespace kelvarn::api
