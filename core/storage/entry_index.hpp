#pragma once
// EntryIndex: finds a stored entry by its hash. An open-addressing table of
// plain pointers to entries that the store's spine lists own; entries are
// never removed, so the pointers stay valid for the life of the store. Eight
// bytes a slot instead of a node per entry.
//
// The table doubles as it fills, but no insert pays for the whole of it:
// the new table comes from zeroed pages that are touched only as they are
// used, and the old one is moved over a few slots per insert, in the
// background of the inserts that follow; lookups meanwhile search both.
//
// A slot keeps three more bits of the hash in the low bits of the entry's
// address, which its alignment leaves free, so that a probe past another
// entry reads that entry only once in eight.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/types/entry.hpp"

namespace kelvarn::core {

class EntryIndex {
 public:
  std::size_t size() const { return size_; }

  // The entry stored under the hash, or null.
  const Entry* find(const Hash32& hash) const {
    const Slot tag = tag_of(hash);
    if (const Entry* e = current_.find(hash, tag)) return e;
    return old_.find(hash, tag);
  }

  // Adds an entry whose hash is cached and not yet indexed.
  void insert(const Entry* entry) {
    if (old_.capacity != 0) {
      move_some();
    } else if ((size_ + 1) * 4 > current_.capacity * 3) {
      start_growing();
    }
    current_.place(slot_of(entry), key(*entry->hash_cache));
    ++size_;
  }

 private:
  // Old slots moved per insert while the table grows. The table grows at 3/4
  // full (a lookup that misses, which every insert makes first, stays short)
  // into one twice as large, so the move ends after a quarter of the old
  // capacity in inserts, with the new table half full.
  static constexpr std::size_t kMovesPerInsert = 4;

  // A slot: the entry's address with its tag in the low bits, or 0 when
  // empty.
  using Slot = std::uintptr_t;
  static constexpr Slot kTagMask = 7;
  static_assert(alignof(Entry) > kTagMask);

  struct Free {
    void operator()(Slot* p) const { std::free(p); }
  };

  struct Table {
    std::unique_ptr<Slot[], Free> slots;
    std::size_t capacity = 0;  // a power of two, or 0

    static Table of(std::size_t capacity) {
      // calloc: large blocks come as zeroed pages from the system, touched
      // only when written.
      auto* p = static_cast<Slot*>(std::calloc(capacity, sizeof(Slot)));
      if (p == nullptr) throw std::bad_alloc();
      return Table{std::unique_ptr<Slot[], Free>(p), capacity};
    }

    const Entry* find(const Hash32& hash, Slot tag) const {
      if (capacity == 0) return nullptr;
      const std::size_t m = capacity - 1;
      for (std::size_t i = key(hash) & m;; i = (i + 1) & m) {
        const Slot slot = slots[i];
        if (slot == 0) return nullptr;
        if ((slot & kTagMask) != tag) continue;
        const Entry* e = entry_of(slot);
        if (*e->hash_cache == hash) return e;
      }
    }

    void place(Slot slot, std::size_t home) {
      const std::size_t m = capacity - 1;
      for (std::size_t i = home & m;; i = (i + 1) & m) {
        if (slots[i] == 0) {
          slots[i] = slot;
          return;
        }
      }
    }
  };

  static std::size_t key(const Hash32& h) {
    // Entry hashes are uniformly distributed: eight of their bytes suffice.
    std::size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }

  // Bits of the hash that key() does not use.
  static Slot tag_of(const Hash32& h) { return h[sizeof(std::size_t)] & kTagMask; }

  static Slot slot_of(const Entry* entry) {
    return reinterpret_cast<Slot>(entry) | tag_of(*entry->hash_cache);
  }

  static const Entry* entry_of(Slot slot) {
    return reinterpret_cast<const Entry*>(slot & ~kTagMask);
  }

  void start_growing() {
    if (current_.capacity == 0) {
      current_ = Table::of(64);
      return;
    }
    // Allocated first: a failed allocation leaves the index as it was.
    Table bigger = Table::of(current_.capacity * 2);
    old_ = std::move(current_);
    current_ = std::move(bigger);
    moved_ = 0;
    move_some();
  }

  // Moves the next few old slots into the new table; frees the old table once
  // all are moved. The old table is only read meanwhile, so lookups in it
  // still find every entry it held.
  void move_some() {
    const std::size_t end = std::min(old_.capacity, moved_ + kMovesPerInsert);
    for (; moved_ < end; ++moved_) {
      if (const Slot slot = old_.slots[moved_]) {
        current_.place(slot, key(*entry_of(slot)->hash_cache));
      }
    }
    if (moved_ == old_.capacity) {
      old_ = Table{};
      return;
    }
    // The entries that the next insert moves lie anywhere in memory, and
    // reading each one's hash would wait for memory in turn: they are
    // fetched meanwhile.
    const std::size_t next = std::min(old_.capacity, moved_ + kMovesPerInsert);
    for (std::size_t i = moved_; i < next; ++i) {
      if (const Slot slot = old_.slots[i]) {
        const auto* bytes = reinterpret_cast<const char*>(&entry_of(slot)->hash_cache);
        __builtin_prefetch(bytes);
        __builtin_prefetch(bytes + sizeof(std::size_t) - 1);
      }
    }
  }

  Table current_;
  Table old_;  // being moved into current_; empty otherwise
  std::size_t moved_ = 0;
  std::size_t size_ = 0;
};

}  // namespace kelvarn::core
