/*
 * Implements the ledger service's steps: every change to a spine copies it out of the store,
 * appends or seals on the copy, and hands it to store_appended, the single place that saves it
 * back and then tells the gossip publisher, if any, about the new entries or the seal. The two
 * system ledgers get their spines lazily on first append, with the id published to lock-free
 * readers through an atomic flag. The bond index, owner index, checkout table and attestation slot
 * are small maps or pointers, each behind its own mutex held only for the lookup or update.
 */
#include "core/service/kelvarn_service.hpp"

namespace kelvarn::core {

// A repeat call for a known owner returns the stored id and ignores `name`. The owner lock is held
// only for the lookup and for the final insert, not while the spine is created and stored.
Result<Uuid> KelvarnService::create_spine(Did owner, std::optional<std::string> name) {
  {
    LockGuard lock(owners_mutex_);
    auto it = owners_.find(owner.str());
    if (it != owners_.end()) return it->second;
  }
  auto spine = Spine::create(owner, std::move(name), default_spine_config());
  if (!spine) return std::unexpected(spine.error());
  const Uuid id = spine->id;
  // The genesis entry is new, hashed by the creation, and stored like an
  // appended one.
  auto stored = store_appended(std::move(*spine), 0, Announce::Nothing);
  if (!stored) return std::unexpected(stored.error());
  LockGuard lock(owners_mutex_);
  owners_.insert_or_assign(owner.str(), id);
  return id;
}

Result<Entry> KelvarnService::build_entry(Uuid spine_id, EntryType type) const {
  // The lambda's own Result, SpineSealed or next_entry's refusal, is returned as is; only an empty
  // outer result means the spine is not stored.
  auto built = store_.read_spine(spine_id, [&](const Spine& spine) -> Result<Entry> {
    if (!spine.state.is_active()) return std::unexpected(KelvarnError::spine_sealed(spine_id));
    return spine.next_entry(std::move(type));
  });
  if (!built) return std::unexpected(KelvarnError::spine_not_found(spine_id));
  return std::move(*built);
}

Result<Hash32> KelvarnService::append_entry(Uuid spine_id, Entry entry) {
  auto spine = store_.get_spine(spine_id);
  if (!spine) return std::unexpected(KelvarnError::spine_not_found(spine_id));
  const std::size_t first_new = spine->entries.size();
  // Dropping any hash the entry carries makes the append compute it, so a value that no longer
  // matches the signed entry is never stored or announced.
  entry.hash_cache.reset();
  auto hash = spine->append(std::move(entry));
  if (!hash) return std::unexpected(hash.error());
  auto stored = store_appended(std::move(*spine), first_new, Announce::EachEntry);
  if (!stored) return std::unexpected(stored.error());
  return *hash;
}

Result<AppendedEntries> KelvarnService::append_entry_types(Uuid spine_id,
                                                           std::vector<EntryType> types) {
  // An empty list stores nothing and only reads the height, which becomes first_index with no
  // hashes.
  if (types.empty()) {
    auto height = store_.read_spine(spine_id, [](const Spine& spine) { return spine.height; });
    if (!height) return std::unexpected(KelvarnError::spine_not_found(spine_id));
    return AppendedEntries{*height, {}};
  }
  auto spine = store_.get_spine(spine_id);
  if (!spine) return std::unexpected(KelvarnError::spine_not_found(spine_id));
  if (!spine->state.is_active()) return std::unexpected(KelvarnError::spine_sealed(spine_id));
  // Everything is appended to the copy first, so a refused entry stores nothing.
  const std::size_t first_new = spine->entries.size();
  // The first new entry's index is the height before any append.
  AppendedEntries out{spine->height, {}};
  out.hashes.reserve(types.size());
  for (auto& type : types) {
    // Each entry is built from the copy after the previous append, so it chains onto the entry
    // just added.
    auto hash = spine->append(spine->next_entry(std::move(type)));
    // Returning here skips store_appended, so the stored spine keeps none of this call's entries.
    if (!hash) return std::unexpected(hash.error());
    out.hashes.push_back(*hash);
  }
  auto stored = store_appended(std::move(*spine), first_new, Announce::Nothing);
  if (!stored) return std::unexpected(stored.error());
  return out;
}

Result<Hash32> KelvarnService::seal_spine(Uuid spine_id, std::optional<std::string> reason) {
  auto spine = store_.get_spine(spine_id);
  if (!spine) return std::unexpected(KelvarnError::spine_not_found(spine_id));
  const std::size_t first_new = spine->entries.size();
  auto hash = spine->seal(std::move(reason));
  if (!hash) return std::unexpected(hash.error());
  // The tip and height that store_appended captures are those after the seal, so the event names
  // the SpineSealed entry.
  auto stored = store_appended(std::move(*spine), first_new, Announce::Seal);
  if (!stored) return std::unexpected(stored.error());
  return *hash;
}

Result<void> KelvarnService::store_appended(Spine spine, std::size_t first_new, Announce announce) {
  // What the announcement needs, taken before the spine moves into the store.
  // Copying the entry list shares it and copies no entry.
  const Uuid id = spine.id;
  const Hash32 tip = spine.tip;
  const std::uint64_t height = spine.height;
  EntryList announced;
  // The list is copied only when entries will be announced; otherwise it stays empty.
  if (gossip_ && announce == Announce::EachEntry) announced = spine.entries;

  auto saved = store_.save_appended(std::move(spine), first_new);
  // Announcing only after a successful save means no event names an entry the store does not hold.
  if (!saved || !gossip_) return saved;
  switch (announce) {
    case Announce::Nothing:
      break;
    case Announce::EachEntry:
      // The hashes are the ones the append cached and the store trusted.
      for (std::size_t i = first_new; i < announced.size(); ++i) {
        const Entry& e = *announced[i];
        gossip_->publish(GossipEvent{GossipEventKind::CasHave, id, *e.hash_cache, e.index});
      }
      break;
    case Announce::Seal:
      gossip_->publish(GossipEvent{GossipEventKind::SpineSealed, id, tip, height});
      break;
  }
  return {};
}

Result<LedgerAppend> KelvarnService::append_to_ledger(SystemLedger ledger, EntryType type) {
  LedgerSlot& ledger_slot = slot(ledger);
  const SystemLedgerIdentity identity = system_ledger_identity(ledger);
  std::optional<Uuid> id = ledger_spine(ledger);
  // The new spine is stored before the slot is filled, so a failed store leaves the ledger without
  // a spine and the next append tries again.
  if (!id) {
    auto spine =
        Spine::create(Did(identity.owner), std::string(identity.name), default_spine_config());
    if (!spine) return std::unexpected(spine.error());
    const Uuid created = spine->id;
    auto stored = store_appended(std::move(*spine), 0, Announce::Nothing);
    if (!stored) return std::unexpected(stored.error());
    ledger_slot.spine = created;
    // The id is written before the flag is released, so a reader whose acquire load sees true also
    // sees the id.
    ledger_slot.has_spine.store(true, std::memory_order_release);
    id = created;
  }
  auto spine = store_.get_spine(*id);
  if (!spine) {
    return std::unexpected(KelvarnError::internal(ledger == SystemLedger::Bond
                                                      ? "bond ledger spine vanished"
                                                      : "trust ledger spine vanished"));
  }
  const std::size_t first_new = spine->entries.size();
  auto hash = spine->append(spine->next_entry(std::move(type)));
  if (!hash) return std::unexpected(hash.error());
  // The new entry's index is the height after the append less one: a height of 6 gives index 5.
  const std::uint64_t index = spine->height - 1;
  auto stored = store_appended(std::move(*spine), first_new, Announce::EachEntry);
  if (!stored) return std::unexpected(stored.error());
  return LedgerAppend{index, *hash};
}

bool KelvarnService::is_system_spine(const Uuid& spine_id) const {
  for (const SystemLedger ledger : {SystemLedger::Bond, SystemLedger::Trust}) {
    // An empty optional never equals an id, so this is false before a ledger's first append.
    if (ledger_spine(ledger) == spine_id) return true;
  }
  return false;
}

std::optional<Uuid> KelvarnService::ledger_spine(SystemLedger ledger) const {
  const LedgerSlot& ledger_slot = slot(ledger);
  // Pairs with the release store in append_to_ledger.
  if (!ledger_slot.has_spine.load(std::memory_order_acquire)) return std::nullopt;
  return ledger_slot.spine;
}

void KelvarnService::put_bond(std::string bond_id, nlohmann::json data) {
  LockGuard lock(bonds_mutex_);
  // A later put under the same id replaces the earlier data.
  bonds_.insert_or_assign(std::move(bond_id), std::move(data));
}

std::optional<nlohmann::json> KelvarnService::bond(const std::string& bond_id) const {
  LockGuard lock(bonds_mutex_);
  const auto it = bonds_.find(bond_id);
  if (it == bonds_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> KelvarnService::bond_ids() const {
  LockGuard lock(bonds_mutex_);
  std::vector<std::string> out;
  out.reserve(bonds_.size());
  // The ordered map yields the ids in ascending order.
  for (const auto& [id, data] : bonds_) out.push_back(id);
  return out;
}

EntryPtr KelvarnService::get_tip(Uuid spine_id) const {
  auto tip = store_.read_spine(spine_id, [](const Spine& spine) -> EntryPtr {
    // A stored spine with no entries also gives null.
    return spine.entries.empty() ? nullptr : spine.entries.back();
  });
  // An unstored spine gives null as well.
  return tip ? std::move(*tip) : nullptr;
}

void KelvarnService::set_attestation_provider(std::shared_ptr<AttestationProvider> provider) {
  LockGuard lock(attestation_mutex_);
  attestation_ = std::move(provider);
}

std::shared_ptr<AttestationProvider> KelvarnService::attestation_provider() const {
  LockGuard lock(attestation_mutex_);
  // The lock guards only the pointer copy; callers use the provider after it is released.
  return attestation_;
}

void KelvarnService::record_checkout(const Uuid& slice_id, SliceCheckoutRecord record) {
  LockGuard lock(checkouts_mutex_);
  // An existing record under the same slice id is replaced.
  checkouts_.insert_or_assign(slice_id, std::move(record));
}

std::optional<SliceCheckoutRecord> KelvarnService::checkout(const Uuid& slice_id) const {
  LockGuard lock(checkouts_mutex_);
  const auto it = checkouts_.find(slice_id);
  if (it == checkouts_.end()) return std::nullopt;
  // The record is returned as a copy, taken under the lock.
  return it->second;
}

std::size_t KelvarnService::checkout_count() const {
  LockGuard lock(checkouts_mutex_);
  return checkouts_.size();
}

}  // namespace kelvarn::core
