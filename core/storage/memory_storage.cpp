#include "core/storage/memory_storage.hpp"

#include <algorithm>
#include <cstring>

namespace kelvarn::core {

asio::awaitable<std::optional<Spine>> MemoryStorage::get_spine(Uuid id) {
  auto lock = co_await spines_lock_.read();
  auto it = spines_.find(id);
  if (it == spines_.end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<void> MemoryStorage::save_spine(Spine spine) {
  auto lock = co_await spines_lock_.write();
  const Uuid id = spine.id;
  spines_.insert_or_assign(id, std::move(spine));
}

asio::awaitable<std::vector<Uuid>> MemoryStorage::list_spine_ids() {
  auto lock = co_await spines_lock_.read();
  std::vector<Uuid> ids;
  ids.reserve(spines_.size());
  for (const auto& [id, spine] : spines_) ids.push_back(id);
  co_return ids;
}

asio::awaitable<std::uint64_t> MemoryStorage::spine_count() {
  auto lock = co_await spines_lock_.read();
  co_return spines_.size();
}

asio::awaitable<EntryPtr> MemoryStorage::get_entry(Hash32 hash) {
  const Entry* found;
  {
    auto lock = co_await entries_lock_.read();
    found = entries_.find(hash);
  }
  if (!found) co_return nullptr;
  // The lists own every indexed entry for the life of the store; hand out a
  // shared handle that keeps the store's ownership in charge.
  co_return EntryPtr(std::shared_ptr<void>{}, found);
}

asio::awaitable<Result<Hash32>> MemoryStorage::save_entry(Entry entry) {
  entry.hash_cache.reset();
  co_return co_await save_entry(std::make_shared<const Entry>(std::move(entry)));
}

asio::awaitable<Result<Hash32>> MemoryStorage::save_entry(EntryPtr entry) {
  auto hash = entry->compute_hash();
  if (!hash) co_return std::unexpected(hash.error());
  if (entry->hash_cache != *hash) {
    // Only an entry shared before its hash was known gets here.
    Entry copy = *entry;
    copy.hash_cache = *hash;
    entry = std::make_shared<const Entry>(std::move(copy));
  }
  // A hash fixes its entry and so the entry's spine: an entry stored already
  // is in its spine's list already, and the stored one is the same value.
  // The list takes ownership before the index points at the entry, so the
  // index never holds a pointer that nothing owns. (Two saves of one entry at
  // the same moment could both list it; every save runs under the service
  // lock for writing or a ledger's own mutex, so none do.)
  bool was_stored;
  {
    auto lock = co_await entries_lock_.read();
    was_stored = entries_.find(*hash) != nullptr;
  }
  if (!was_stored) {
    {
      auto lock = co_await lists_lock_.write();
      lists_[entry->spine_id].push_back(entry);
    }
    auto lock = co_await entries_lock_.write();
    if (!entries_.find(*hash)) entries_.insert(entry.get());
  }
  co_return *hash;
}

asio::awaitable<std::vector<EntryPtr>> MemoryStorage::list_entries(Uuid spine_id,
                                                                   std::uint64_t start,
                                                                   std::uint64_t limit) {
  PersistentVector<EntryPtr> list;
  {
    auto lock = co_await lists_lock_.read();
    auto it = lists_.find(spine_id);
    if (it != lists_.end()) list = it->second;
  }
  std::vector<EntryPtr> out;
  if (start >= list.size()) co_return out;
  const std::uint64_t count = std::min<std::uint64_t>(limit, list.size() - start);
  out.reserve(count);
  for (std::uint64_t k = 0; k < count; ++k) out.push_back(list[start + k]);
  co_return out;
}

asio::awaitable<std::uint64_t> MemoryStorage::entry_count() {
  auto lock = co_await entries_lock_.read();
  co_return entries_.size();
}

asio::awaitable<std::optional<std::pair<Certificate, Uuid>>> MemoryStorage::get_certificate(
    Uuid id) {
  auto lock = co_await certificates_lock_.read();
  auto it = certificates_.find(id);
  if (it == certificates_.end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<void> MemoryStorage::save_certificate(Certificate cert, Uuid spine_id) {
  auto lock = co_await certificates_lock_.write();
  const Uuid id = cert.id;
  certificates_.insert_or_assign(id, std::make_pair(std::move(cert), spine_id));
}

}  // namespace kelvarn::core
