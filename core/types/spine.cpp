/*
 * Builds and grows a spine: a chain of shared, immutable entries, each naming the previous entry's
 * hash. The chain's tip hash and height always describe its last entry. create makes the genesis
 * entry at index 0 and sets the tip and a height of 1. append accepts an entry only while the
 * spine is active, its index equals the height and its previous equals the tip; it then advances
 * the tip and height. next_entry fills an entry from the current height and tip, so it passes
 * append's checks when nothing has been appended in between. push_entry keeps a list of
 * session-commit positions, which sessions_newest_first walks backwards.
 */
#include "core/types/spine.hpp"

#include "core/values/clock.hpp"
#include "core/json/record_impl.hpp"

namespace kelvarn::core {

namespace {

// Every entry joins a spine here, so the session index never misses one.
void push_entry(Spine& s, EntryPtr entry) {
  if (entry->entry_type.is<EntryType::SessionCommit>()) {
    // The position is taken before the push, so it equals the new entry's slot; with 4 entries, a
    // commit lands at position 4.
    s.session_commits.push_back(s.entries.size());
  }
  s.entries.push_back(std::move(entry));
}

}  // namespace

Spine::Spine() = default;
Spine::Spine(const Spine&) = default;
Spine::Spine(Spine&&) noexcept = default;
Spine& Spine::operator=(const Spine&) = default;
Spine& Spine::operator=(Spine&&) noexcept = default;
Spine::~Spine() = default;

SpineConfig default_spine_config() {
  SpineConfig c;
  c.spine_type.value = SpineType::Personal{};
  c.auto_rollup_threshold = std::nullopt;
  c.replication_enabled = false;
  c.waypoint_config = std::nullopt;
  return c;
}

Result<Spine> Spine::create(Did owner, std::optional<std::string> name, SpineConfig config) {
  Spine s;
  s.id = Uuid::new_v7();
  const std::uint64_t created = now_nanos();
  // The genesis entry gets a copy, because config itself is moved into s.config below.
  SpineConfig genesis_config = config;

  auto genesis = std::make_shared<Entry>();
  genesis->index = 0;
  genesis->previous = std::nullopt;
  genesis->spine_id = s.id;
  // now_nanos is called again here, so the genesis timestamp can differ from created_at.
  genesis->timestamp = now_nanos();
  genesis->committer = owner;
  genesis->entry_type = EntryType::Genesis{s.id, owner, std::move(genesis_config)};
  auto hash = genesis->compute_hash();
  // When hashing fails, the error is returned and no spine is produced.
  if (!hash) return std::unexpected(hash.error());
  // Cached before the entry is shared, so that readers never fill it.
  genesis->hash_cache = *hash;

  s.name = std::move(name);
  s.owner = std::move(owner);
  s.spine_type = config.spine_type;
  s.config = std::move(config);
  s.genesis = *hash;
  s.tip = *hash;
  // A height of 1 makes the next entry index 1, with previous set to the genesis hash.
  s.height = 1;
  s.created_at = created;
  s.updated_at = created;
  s.state.value = SpineState::Active{};
  push_entry(s, std::move(genesis));
  return s;
}

Entry Spine::next_entry(EntryType type) const {
  Entry e;
  e.index = height;
  e.previous = tip;
  e.spine_id = id;
  e.timestamp = now_nanos();
  e.committer = owner;
  e.entry_type = std::move(type);
  return e;
}

Result<Hash32> Spine::append(Entry entry) {
  if (!state.is_active()) return std::unexpected(KelvarnError::spine_sealed(id));
  // For example, at height 5 only an entry with index 5 is accepted.
  if (entry.index != height) {
    return std::unexpected(KelvarnError::chain_validation(
        entry.index, fmt::format("expected index {}, got {}", height, entry.index)));
  }
  if (!entry.previous || *entry.previous != tip) {
    return std::unexpected(KelvarnError::chain_validation(entry.index, "previous hash mismatch"));
  }
  auto hash = entry.hash();  // fills the cache before the entry is shared
  if (!hash) return std::unexpected(hash.error());
  // The index is read before the entry is moved into shared storage.
  const std::uint64_t index = entry.index;
  push_entry(*this, std::make_shared<const Entry>(std::move(entry)));
  // The tip and height change only after the entry is stored, so a failed hash leaves the spine
  // unchanged.
  tip = *hash;
  height = index + 1;
  updated_at = now_nanos();
  return *hash;
}

Result<Hash32> Spine::seal(std::optional<std::string> reason) {
  if (state.is_sealed()) return std::unexpected(KelvarnError::spine_sealed(id));
  // The seal entry passes through append's checks, and the state becomes sealed only if that entry
  // was stored.
  auto hash = append(next_entry(EntryType::SpineSealed{std::move(reason)}));
  if (!hash) return hash;
  state.value = SpineState::Sealed{now_nanos(), *hash};
  return hash;
}

std::vector<SessionCommitInfo> Spine::sessions_newest_first() const {
  std::vector<SessionCommitInfo> out;
  out.reserve(session_commits.size());
  // Decrementing k inside the test runs it from the last position down to 0 without unsigned
  // underflow; since positions were pushed in order, this yields newest first.
  for (std::size_t k = session_commits.size(); k-- > 0;) {
    // Positions that do not name a session commit (possible only in a spine
    // assembled field by field) are passed over rather than trusted.
    const std::uint64_t pos = session_commits[k];
    if (pos >= entries.size() || !entries[pos]) continue;
    const Entry& e = *entries[pos];
    const auto* commit = e.entry_type.get_if<EntryType::SessionCommit>();
    if (!commit) continue;
    out.push_back(SessionCommitInfo{commit->session_id, commit->merkle_root, commit->vertex_count,
                                    commit->committer, e.timestamp, e.index});
  }
  return out;
}

}  // namespace kelvarn::core

namespace kelvarn::core::json {

// Spines and their states are only written, never read.
template void ValueCodec<Spine>::write(Writer&, const Spine&);
template void ValueCodec<SpineState>::write(Writer&, const SpineState&);

}  // namespace kelvarn::core::json
