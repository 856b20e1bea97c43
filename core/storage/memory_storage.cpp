#include "core/storage/memory_storage.hpp"

#include <algorithm>

namespace kelvarn::core {

MemoryStorage::MemoryStorage() : maps_(std::make_shared<Maps>()) {}

std::optional<Spine> MemoryStorage::get_spine(Uuid id) const {
  SharedLock lock(maps_->spines_mutex);
  auto it = maps_->spines.find(id);
  if (it == maps_->spines.end()) return std::nullopt;
  return it->second;
}

void MemoryStorage::save_spine(Spine spine) {
  const Uuid id = spine.id;
  LockGuard lock(maps_->spines_mutex);
  maps_->spines.insert_or_assign(id, std::move(spine));
}

std::vector<Uuid> MemoryStorage::list_spine_ids() const {
  SharedLock lock(maps_->spines_mutex);
  std::vector<Uuid> ids;
  ids.reserve(maps_->spines.size());
  for (const auto& [id, spine] : maps_->spines) ids.push_back(id);
  return ids;
}

std::uint64_t MemoryStorage::spine_count() const {
  SharedLock lock(maps_->spines_mutex);
  return maps_->spines.size();
}

EntryPtr MemoryStorage::get_entry(const Hash32& hash) const {
  const Entry* found;
  {
    SharedLock lock(maps_->entries_mutex);
    found = maps_->entries.find(hash);
  }
  if (!found) return nullptr;
  // The lists own every indexed entry for as long as the maps live; the
  // handle shares the maps' ownership, so it costs no memory per entry.
  return EntryPtr(maps_, found);
}

Result<Hash32> MemoryStorage::save_entry(Entry entry) {
  entry.hash_cache.reset();
  return save_entry(std::make_shared<const Entry>(std::move(entry)));
}

Result<Hash32> MemoryStorage::save_entry(EntryPtr entry) {
  auto hash = entry->compute_hash();
  if (!hash) return std::unexpected(hash.error());
  if (entry->hash_cache != *hash) {
    // Only an entry shared before its hash was known gets here.
    Entry copy = *entry;
    copy.hash_cache = *hash;
    entry = std::make_shared<const Entry>(std::move(copy));
  }
  store_hashed(entry);
  return *hash;
}

Result<void> MemoryStorage::save_appended(Spine spine, std::size_t first_new) {
  const EntryList& entries = spine.entries;
  for (std::size_t i = first_new; i < entries.size(); ++i) {
    if (!entries[i] || !entries[i]->hash_cache) {
      return std::unexpected(KelvarnError::internal("appended entry without its hash"));
    }
  }
  for (std::size_t i = first_new; i < entries.size(); ++i) store_hashed(entries[i]);
  save_spine(std::move(spine));
  return {};
}

void MemoryStorage::store_hashed(const EntryPtr& entry) {
  const Hash32& hash = *entry->hash_cache;
  // A hash fixes its entry and so the entry's spine: an entry stored already
  // is in its spine's list already, and the stored one is the same value.
  // The list takes ownership before the index points at the entry, so the
  // index never holds a pointer that nothing owns. (Two saves of one entry at
  // the same moment could both list it; every save runs under the service
  // lock for writing or a ledger's own mutex, so none do.)
  {
    SharedLock lock(maps_->entries_mutex);
    if (maps_->entries.find(hash)) return;
  }
  {
    LockGuard lock(maps_->lists_mutex);
    maps_->lists[entry->spine_id].push_back(entry);
  }
  LockGuard lock(maps_->entries_mutex);
  if (!maps_->entries.find(hash)) maps_->entries.insert(entry.get());
}

std::vector<EntryPtr> MemoryStorage::list_entries(Uuid spine_id, std::uint64_t start,
                                                  std::uint64_t limit) const {
  PersistentVector<EntryPtr> list;
  {
    SharedLock lock(maps_->lists_mutex);
    auto it = maps_->lists.find(spine_id);
    if (it != maps_->lists.end()) list = it->second;
  }
  std::vector<EntryPtr> out;
  if (start >= list.size()) return out;
  const std::uint64_t count = std::min<std::uint64_t>(limit, list.size() - start);
  out.reserve(count);
  for (std::uint64_t k = 0; k < count; ++k) out.push_back(list[start + k]);
  return out;
}

std::uint64_t MemoryStorage::entry_count() const {
  SharedLock lock(maps_->entries_mutex);
  return maps_->entries.size();
}

std::optional<std::pair<Certificate, Uuid>> MemoryStorage::get_certificate(Uuid id) const {
  SharedLock lock(maps_->certificates_mutex);
  auto it = maps_->certificates.find(id);
  if (it == maps_->certificates.end()) return std::nullopt;
  return it->second;
}

void MemoryStorage::save_certificate(Certificate cert, Uuid spine_id) {
  const Uuid id = cert.id;
  LockGuard lock(maps_->certificates_mutex);
  maps_->certificates.insert_or_assign(id, std::make_pair(std::move(cert), spine_id));
}

}  // namespace kelvarn::core
