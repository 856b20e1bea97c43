#pragma once
// MemoryStorage: the ledger's only store, in memory for the life of the
// process. Four maps, each behind its own asynchronous read-write lock; no
// operation holds two of them at once, and none holds one across a
// suspension point.
//
// Values go in and come out as copies: a caller never sees a later change
// through a value it holds, and saving replaces. Copies are cheap: entries
// are shared immutable values and a spine's entry list shares its prefix with
// every copy of it.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/service/async_rw_lock.hpp"
#include "core/storage/entry_index.hpp"
#include "core/types/certificate.hpp"
#include "core/types/entry.hpp"
#include "core/types/spine.hpp"

namespace kelvarn::core {

class MemoryStorage {
 public:
  asio::awaitable<std::optional<Spine>> get_spine(Uuid id);
  asio::awaitable<void> save_spine(Spine spine);
  asio::awaitable<std::vector<Uuid>> list_spine_ids();
  asio::awaitable<std::uint64_t> spine_count();

  // The entry stored under the hash, or null. Entries are immutable, so the
  // shared value is as good as a copy; the store keeps it alive, and the
  // store lives as long as the service.
  asio::awaitable<EntryPtr> get_entry(Hash32 hash);
  // Stores the entry under its hash (computed afresh) and adds the hash to the
  // list of the entry's own spine unless it is there already.
  asio::awaitable<Result<Hash32>> save_entry(Entry entry);
  // The same for a shared entry, which the store then holds itself: an entry
  // kept by a spine and by the store is held in memory once.
  asio::awaitable<Result<Hash32>> save_entry(EntryPtr entry);
  // At most `limit` entries of the spine's list, skipping the first `start`.
  asio::awaitable<std::vector<EntryPtr>> list_entries(Uuid spine_id, std::uint64_t start,
                                                   std::uint64_t limit);
  asio::awaitable<std::uint64_t> entry_count();

  asio::awaitable<std::optional<std::pair<Certificate, Uuid>>> get_certificate(Uuid id);
  asio::awaitable<void> save_certificate(Certificate cert, Uuid spine_id);

 private:
  AsyncRwLock spines_lock_;
  std::unordered_map<Uuid, Spine> spines_;

  // Every entry by its hash. The index points into the spine lists below,
  // which own the entries.
  AsyncRwLock entries_lock_;
  EntryIndex entries_;

  // Each spine's entries in the order they were saved. An entry fixes its
  // hash, so the list holds the entries themselves.
  AsyncRwLock lists_lock_;
  std::unordered_map<Uuid, PersistentVector<EntryPtr>> lists_;

  AsyncRwLock certificates_lock_;
  std::unordered_map<Uuid, std::pair<Certificate, Uuid>> certificates_;
};

}  // namespace kelvarn::core
