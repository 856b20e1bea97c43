// Spine creation, the append rules and sealing, the index of session commits,
// and the spine's forms.

#include "core/types/spine.hpp"

#include <gtest/gtest.h>

namespace kelvarn::core {
namespace {

// Creates a spine owned by "did:owner" with the default config, and reports a failed create with
// its error text.
Spine new_spine() {
  auto s = Spine::create("did:owner", std::nullopt, default_spine_config());
  EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
  return *s;
}

// The genesis entry sits at index 0 with no previous hash and names its own spine. It is both
// genesis and tip, so the height is 1.
TEST(SpineRules, NewSpineHoldsItsGenesisEntry) {
  Spine s = new_spine();
  EXPECT_EQ(s.height, 1u);
  EXPECT_EQ(s.genesis, s.tip);
  ASSERT_EQ(s.entries.size(), 1u);
  const Entry& g = *s.entries[0];
  EXPECT_EQ(g.index, 0u);
  EXPECT_FALSE(g.previous);
  EXPECT_EQ(g.spine_id, s.id);
  EXPECT_EQ(g.committer, "did:owner");
  ASSERT_TRUE(g.entry_type.is<EntryType::Genesis>());
  EXPECT_EQ(g.entry_type.get_if<EntryType::Genesis>()->spine_id, s.id);
  // The stored genesis hash equals the hash computed from the entry itself.
  EXPECT_EQ(g.compute_hash().value(), s.genesis);
  EXPECT_TRUE(s.state.is_active());
  EXPECT_TRUE(s.metadata.empty());
  EXPECT_EQ(s.spine_type, s.config.spine_type);
  // A fresh spine carries the same value for creation and last update.
  EXPECT_EQ(s.created_at, s.updated_at);
}

TEST(SpineRules, AppendChecksStateIndexThenPrevious) {
  Spine s = new_spine();
  Entry next = s.next_entry(EntryType::MetadataUpdate{"f", "v"});
  // Built from the same state as next, so it carries index 1 and the genesis hash as previous.
  Entry stale = s.next_entry(EntryType::MetadataUpdate{"g", "w"});
  auto h = s.append(next);
  ASSERT_TRUE(h);
  // append returns the entry's computed hash and also stores it in the appended entry's
  // hash_cache.
  EXPECT_EQ(*h, next.compute_hash().value());
  EXPECT_EQ(s.entries.back()->hash_cache, *h);
  EXPECT_EQ(s.tip, *h);
  EXPECT_EQ(s.height, 2u);

  // Built before the last append: the index is now stale.
  auto again = s.append(next);
  ASSERT_FALSE(again);
  // The error names the entry's index, 1, and the height expected, 2. The index check runs before
  // the previous-hash check.
  EXPECT_EQ(again.error().to_string(), "chain validation error at index 1: expected index 2, got 1");

  stale.index = 2;  // right index, wrong previous hash
  auto mismatch = s.append(stale);
  ASSERT_FALSE(mismatch);
  // With index 2 the index check passes, but previous still holds the genesis hash instead of the
  // tip.
  EXPECT_EQ(mismatch.error().to_string(), "chain validation error at index 2: previous hash mismatch");

  Entry far = s.next_entry(EntryType::SpineSealed{});
  far.index = 5;
  auto err = s.append(far);
  ASSERT_FALSE(err);
  // The reported index is the entry's own, 5, while the spine expected 2.
  EXPECT_EQ(err.error().as_chain_validation()->index, 5u);
  EXPECT_EQ(err.error().to_string(), "chain validation error at index 5: expected index 2, got 5");

  Entry no_previous = s.next_entry(EntryType::SpineSealed{});
  // A missing previous hash fails the same check as a wrong one.
  no_previous.previous.reset();
  EXPECT_EQ(s.append(no_previous).error().to_string(),
            "chain validation error at index 2: previous hash mismatch");
  // None of the four refused appends changed the height.
  EXPECT_EQ(s.height, 2u);
}

TEST(SpineRules, SealingAppendsAFinalEntry) {
  Spine s = new_spine();
  auto h = s.seal(std::string("done"));
  ASSERT_TRUE(h);
  EXPECT_EQ(s.height, 2u);
  EXPECT_EQ(s.tip, *h);
  const auto* sealed = std::get_if<SpineState::Sealed>(&s.state.value);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->final_entry, *h);
  EXPECT_EQ(s.entries.back()->entry_type.get_if<EntryType::SpineSealed>()->reason, "done");

  // A sealed spine refuses a second seal with an error naming its id, and the height stays 2.
  auto second = s.seal(std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "spine is sealed: " + s.id.to_string());
  EXPECT_EQ(s.height, 2u);
  // Appends are refused as well once the spine is sealed.
  EXPECT_FALSE(s.append(s.next_entry(EntryType::SpineSealed{})));

  // Frozen and Archived spines also refuse sealing with the SpineSealed error kind, and nothing is
  // appended to them.
  for (SpineState state : {SpineState{SpineState::Frozen{"x", std::nullopt}},
                           SpineState{SpineState::Archived{1, "cold"}}}) {
    Spine t = new_spine();
    t.state = state;
    EXPECT_EQ(t.seal(std::nullopt).error().kind(), KelvarnError::Kind::SpineSealed);
    EXPECT_EQ(t.height, 1u);
  }
}

// Each copy appends at height 1 on its own; the original keeps only its genesis entry.
TEST(SpineRules, CopiesDoNotSeeEachOthersAppends) {
  Spine stored = new_spine();
  Spine a = stored;
  Spine b = stored;
  ASSERT_TRUE(a.append(a.next_entry(EntryType::MetadataUpdate{"a", "1"})));
  ASSERT_TRUE(b.append(b.next_entry(EntryType::MetadataUpdate{"b", "2"})));
  EXPECT_EQ(stored.entries.size(), 1u);
  EXPECT_EQ(a.entries.back()->entry_type.get_if<EntryType::MetadataUpdate>()->field, "a");
  EXPECT_EQ(b.entries.back()->entry_type.get_if<EntryType::MetadataUpdate>()->field, "b");
}

// What the session index must hold: the positions of the SessionCommit
// entries, found by a scan of every entry.
std::vector<std::uint64_t> scanned_commits(const Spine& s) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    if (s.entries[i]->entry_type.is<EntryType::SessionCommit>()) out.push_back(i);
  }
  return out;
}

// The index as it stands, for comparison with scanned_commits.
std::vector<std::uint64_t> indexed_commits(const Spine& s) {
  return {s.session_commits.begin(), s.session_commits.end()};
}

// A SessionCommit whose vertex count is the given number, so each commit can be told apart in the
// listing.
EntryType commit(std::uint64_t vertices) {
  return EntryType::SessionCommit{Uuid::new_v7(), Hash32{9}, vertices, "did:committer"};
}

TEST(SpineSessions, IndexFollowsEveryAppendSealAndCopy) {
  Spine s = new_spine();
  EXPECT_EQ(indexed_commits(s), std::vector<std::uint64_t>{});
  // Commits first, last, back to back and between other kinds.
  const std::vector<EntryType> appended = {commit(1),
                                           EntryType::MetadataUpdate{"k", "v"},
                                           commit(2),
                                           commit(3),
                                           EntryType::SliceOperation{Uuid::new_v7(), "op"},
                                           EntryType::DataAnchor{Hash32{1}, "text/plain", 3},
                                           commit(4)};
  for (const EntryType& type : appended) {
    ASSERT_TRUE(s.append(s.next_entry(type)));
    EXPECT_EQ(indexed_commits(s), scanned_commits(s)) << "at height " << s.height;
  }
  // Genesis holds position 0, so the seven appends land at 1 to 7 and the commits at 1, 3, 4 and
  // 7.
  EXPECT_EQ(indexed_commits(s), (std::vector<std::uint64_t>{1, 3, 4, 7}));

  // A refused append leaves the index as it was.
  Entry stale = s.next_entry(commit(5));
  // Index 0 instead of 8 makes append refuse the entry, and the index must stay as it was.
  stale.index = 0;
  ASSERT_FALSE(s.append(stale));
  EXPECT_EQ(indexed_commits(s), (std::vector<std::uint64_t>{1, 3, 4, 7}));

  // The listing, newest first, with each commit's own fields.
  const auto sessions = s.sessions_newest_first();
  ASSERT_EQ(sessions.size(), 4u);
  for (std::size_t k = 0; k < sessions.size(); ++k) {
    // The list is newest first, so the k-th session listed is the commit at indexed position 3 -
    // k. Each session carries its entry's timestamp and index.
    const Entry& e = *s.entries[indexed_commits(s)[3 - k]];
    const auto& c = *e.entry_type.get_if<EntryType::SessionCommit>();
    EXPECT_EQ(sessions[k], (SessionCommitInfo{c.session_id, c.merkle_root, c.vertex_count,
                                              c.committer, e.timestamp, e.index}));
  }
  EXPECT_EQ(sessions[0].vertex_count, 4u);

  // Copies share the index and grow apart: neither sees the other's commits.
  Spine copy = s;
  ASSERT_TRUE(copy.append(copy.next_entry(commit(6))));
  ASSERT_TRUE(s.append(s.next_entry(EntryType::MetadataUpdate{"k", "w"})));
  ASSERT_TRUE(copy.append(copy.next_entry(EntryType::MetadataUpdate{"k", "x"})));
  ASSERT_TRUE(s.seal(std::string("done")));
  ASSERT_TRUE(copy.append(copy.next_entry(commit(7))));
  EXPECT_EQ(indexed_commits(s), scanned_commits(s));
  EXPECT_EQ(indexed_commits(s), (std::vector<std::uint64_t>{1, 3, 4, 7}));
  EXPECT_EQ(indexed_commits(copy), scanned_commits(copy));
  EXPECT_EQ(indexed_commits(copy), (std::vector<std::uint64_t>{1, 3, 4, 7, 8, 10}));
  EXPECT_EQ(s.sessions_newest_first(), sessions);
  EXPECT_EQ(copy.sessions_newest_first()[0].vertex_count, 7u);

  // Past the first leaves of the persistent lists.
  for (std::uint64_t i = 0; i < 100; ++i) {
    ASSERT_TRUE(
        copy.append(copy.next_entry(i % 3 == 0 ? commit(i) : EntryType::MetadataUpdate{"n", "v"})));
  }
  EXPECT_EQ(indexed_commits(copy), scanned_commits(copy));
  // Every third i from 0 to 99 is a commit, 34 in all, on top of the 6 already in the copy.
  EXPECT_EQ(copy.sessions_newest_first().size(), 6u + 34u);
}

// The text writer emits fields in the field table's order; the value writer yields keys sorted
// alphabetically.
TEST(SpineForm, KeyOrderOfBothWritersAndStates) {
  Spine s = new_spine();
  const std::string text = json::write_json_text(s);
  EXPECT_EQ(text.substr(0, 6), R"({"id":)");
  EXPECT_NE(text.find(R"(,"name":null,"owner":"did:owner","spine_type":"Personal",)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("state":"Active","metadata":{},"entries":[{"index":0,)"), std::string::npos);
  auto v = json::write_json_value(s);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "created_at", "entries", "genesis", "height",
                                            "id", "metadata", "name", "owner", "spine_type",
                                            "state", "tip", "updated_at"}));
  // Each non-Active state is written as a single-key object holding its fields in table order, and
  // a default Hash32 final_entry appears as a 32-number array.
  const std::vector<std::pair<SpineState, std::string>> states = {
      {SpineState{SpineState::Frozen{"r", std::nullopt}}, R"({"Frozen":{"reason":"r","until":null}})"},
      {SpineState{SpineState::Archived{7, "x"}},
       R"({"Archived":{"archived_at":7,"archive_location":"x"}})"},
      {SpineState{SpineState::Sealed{9, Hash32{}}},
       R"({"Sealed":{"sealed_at":9,"final_entry":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}})"},
  };
  for (const auto& [state, want] : states) EXPECT_EQ(json::write_json_text(state), want);
  // The value form sorts the Archived fields, so archive_location comes first.
  EXPECT_EQ(json::dump(json::write_json_value(states[1].first)),
            R"({"Archived":{"archive_location":"x","archived_at":7}})");
}

}  // namespace
}  // namespace kelvarn::core
