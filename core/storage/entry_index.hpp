#pragma once
// EntryIndex: finds a stored entry by its hash. An open-addressing table of
// plain pointers to entries that the store's spine lists own; entries are
// never removed, so the pointers stay valid for the life of the store. Eight
// bytes a slot instead of a node per entry.

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/types/entry.hpp"

namespace kelvarn::core {

class EntryIndex {
 public:
  std::size_t size() const { return size_; }

  // The entry stored under the hash, or null.
  const Entry* find(const Hash32& hash) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = home(hash);; i = (i + 1) & mask()) {
      const Entry* e = slots_[i];
      if (!e) return nullptr;
      if (*e->hash_cache == hash) return e;
    }
  }

  // Adds an entry whose hash is cached and not yet indexed.
  void insert(const Entry* entry) {
    if ((size_ + 1) * 8 > slots_.size() * 7) grow();
    place(slots_, entry);
    ++size_;
  }

 private:
  static std::size_t key(const Hash32& h) {
    // Entry hashes are uniformly distributed: eight of their bytes suffice.
    std::size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t home(const Hash32& h) const { return key(h) & mask(); }

  static void place(std::vector<const Entry*>& slots, const Entry* entry) {
    const std::size_t m = slots.size() - 1;
    for (std::size_t i = key(*entry->hash_cache) & m;; i = (i + 1) & m) {
      if (!slots[i]) {
        slots[i] = entry;
        return;
      }
    }
  }

  void grow() {
    std::vector<const Entry*> bigger(slots_.empty() ? 64 : slots_.size() * 2, nullptr);
    for (const Entry* e : slots_) {
      if (e) place(bigger, e);
    }
    slots_.swap(bigger);
  }

  std::vector<const Entry*> slots_;
  std::size_t size_ = 0;
};

}  // namespace kelvarn::core
