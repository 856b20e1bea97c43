#pragma once
// MemoryStorage: the ledger's only store, in memory for the life of the
// process. Four maps, each behind its own shared mutex (shared for lookups,
// exclusive for changes). No method holds two of them at once, and since
// every method is plain synchronous code none is held across a suspension
// point. Callers that change the store hold the service lock for writing (or
// a ledger's own mutex), so the mutexes only order readers against them.
//
// Values go in and come out as copies: a caller never sees a later change
// through a value it holds, and saving replaces. Copies are cheap: entries
// are shared immutable values and a spine's entry list shares its prefix with
// every copy of it.

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/storage/entry_index.hpp"
#include "core/types/certificate.hpp"
#include "core/types/entry.hpp"
#include "core/types/spine.hpp"

namespace kelvarn::core {

class MemoryStorage {
 public:
  MemoryStorage();
  MemoryStorage(const MemoryStorage&) = delete;
  MemoryStorage& operator=(const MemoryStorage&) = delete;

  std::optional<Spine> get_spine(Uuid id) const;
  // Calls `read` with the stored spine, under the spines lock held shared and
  // without copying the spine, and returns its result; nothing when no spine
  // has the id. `read` must not call back into the store.
  template <class F>
  auto read_spine(Uuid id, F&& read) const
      -> std::optional<std::invoke_result_t<F&, const Spine&>> {
    SharedLock lock(maps_->spines_mutex);
    auto it = maps_->spines.find(id);
    if (it == maps_->spines.end()) return std::nullopt;
    return read(std::as_const(it->second));
  }
  void save_spine(Spine spine);
  std::vector<Uuid> list_spine_ids() const;
  std::uint64_t spine_count() const;

  // The entry stored under the hash, or null. Entries are immutable, so the
  // shared value is as good as a copy; it keeps the store's maps, and with
  // them the entry, alive for as long as it is held.
  EntryPtr get_entry(const Hash32& hash) const;
  // Stores the entry under its hash (computed afresh) and adds it to the list
  // of the entry's own spine unless it is stored already.
  Result<Hash32> save_entry(Entry entry);
  // The same for a shared entry, which the store then holds itself: an entry
  // kept by a spine and by the store is held in memory once.
  Result<Hash32> save_entry(EntryPtr entry);
  // Stores a spine that was read from the store and appended to: first its
  // entries from position `first_new` on, each listed under its spine and then
  // indexed as save_entry does, under the hash that the append cached (not
  // computed again); then the spine itself. An entry there without a cached
  // hash is an Internal error, and nothing is stored.
  Result<void> save_appended(Spine spine, std::size_t first_new);
  // At most `limit` entries of the spine's list, skipping the first `start`.
  std::vector<EntryPtr> list_entries(Uuid spine_id, std::uint64_t start, std::uint64_t limit) const;
  std::uint64_t entry_count() const;

  std::optional<std::pair<Certificate, Uuid>> get_certificate(Uuid id) const;
  void save_certificate(Certificate cert, Uuid spine_id);

 private:
  // Shared with every entry handed out, which keeps them alive even past the
  // store's own end.
  struct Maps {
    mutable SharedMutex spines_mutex;
    std::unordered_map<Uuid, Spine> spines KELVARN_GUARDED_BY(spines_mutex);

    // Every entry by its hash. The index points into the spine lists below,
    // which own the entries.
    mutable SharedMutex entries_mutex;
    EntryIndex entries KELVARN_GUARDED_BY(entries_mutex);

    // Each spine's entries in the order they were saved. An entry fixes its
    // hash, so the list holds the entries themselves.
    mutable SharedMutex lists_mutex;
    std::unordered_map<Uuid, PersistentVector<EntryPtr>> lists KELVARN_GUARDED_BY(lists_mutex);

    mutable SharedMutex certificates_mutex;
    std::unordered_map<Uuid, std::pair<Certificate, Uuid>> certificates
        KELVARN_GUARDED_BY(certificates_mutex);
  };

  // Lists and indexes an entry whose hash is cached, unless it is stored.
  void store_hashed(const EntryPtr& entry);

  std::shared_ptr<Maps> maps_;
};

}  // namespace kelvarn::core
