#pragma once
// KelvarnService: the ledger service. It owns the store and the ledger's
// other shared state; both front ends reach it under the service lock held by
// the API layer, so none of its steps takes that lock itself. The steps are
// plain synchronous code: they take the store's locks one at a time and never
// suspend.
//
// Every append to a stored spine goes through one step: the spine is copied
// out of the store once, appended to (each new entry hashed once, by the
// append), and stored back, moved: its new entries first, then the spine.
// Then the append is announced to the gossip publisher, when there is one.
//
// The service keeps two ledgers of its own, the bond ledger and the trust
// ledger, each on a system spine that its first append creates. They are
// appended to under the service lock held only for reading, so each ledger
// has a mutex of its own that serialises its appends (see ledger_mutex).

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/json/nlohmann.hpp"
#include "core/runtime/async_semaphore.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/service/attestation.hpp"
#include "core/service/gossip_publisher.hpp"
#include "core/storage/memory_storage.hpp"

namespace kelvarn::core {

// A slice checked out of a waypoint spine, kept under the checkout's new
// slice id.
struct SliceCheckoutRecord {
  Did holder;
  Did waypoint_owner;
  Uuid waypoint_spine_id;
  Hash32 source_entry{};
  std::uint64_t source_index = 0;
  Uuid session_id;
  std::uint64_t checked_out_at = 0;  // nanoseconds since the Unix epoch
};

// The entries that one append stored: their hashes in order, the first at
// index `first_index` and the rest after it.
struct AppendedEntries {
  std::uint64_t first_index = 0;
  std::vector<Hash32> hashes;
};

// The service's own ledgers.
enum class SystemLedger : std::uint8_t { Bond, Trust };

// Who owns a ledger's system spine, and its name. The owners lie in the
// service's reserved namespace, which no caller may seal a spine with.
struct SystemLedgerIdentity {
  std::string_view owner;
  std::string_view name;
};
constexpr SystemLedgerIdentity system_ledger_identity(SystemLedger ledger) {
  return ledger == SystemLedger::Bond
             ? SystemLedgerIdentity{"did:vantid:kelvarn:bond-ledger", "bond-ledger"}
             : SystemLedgerIdentity{"did:vantid:kelvarn:trust-ledger", "trust-ledger"};
}

// The entry that an append to a system ledger stored.
struct LedgerAppend {
  std::uint64_t index = 0;
  Hash32 hash{};
};

class KelvarnService {
 public:
  KelvarnService() = default;
  KelvarnService(const KelvarnService&) = delete;
  KelvarnService& operator=(const KelvarnService&) = delete;

  MemoryStorage& store() { return store_; }

  // The owner's spine id, creating and storing the owner's spine on first
  // use. Nothing is announced.
  Result<Uuid> create_spine(Did owner, std::optional<std::string> name);
  // The next entry for an Active spine; SpineNotFound, SpineSealed.
  Result<Entry> build_entry(Uuid spine_id, EntryType type) const;

  // Appends one entry (built by build_entry, possibly signed since) to the
  // stored spine and stores it; announces it as CasHave. A hash the entry
  // carries is not trusted: the append computes it. SpineNotFound, or the
  // append's refusal, and then nothing is stored.
  Result<Hash32> append_entry(Uuid spine_id, Entry entry);
  // Builds and appends one entry per type, in order, and stores them all or,
  // when one is refused, none. Announces nothing. An empty list appends
  // nothing but still needs the spine to exist (SpineNotFound).
  Result<AppendedEntries> append_entry_types(Uuid spine_id, std::vector<EntryType> types);
  // Appends a SpineSealed entry, seals the spine and stores both; announces
  // SpineSealed with the spine's height after the seal. Returns the entry's
  // hash. SpineNotFound; SpineSealed when it is sealed already.
  Result<Hash32> seal_spine(Uuid spine_id, std::optional<std::string> reason);

  // The spine's last entry, or null when the spine is not stored.
  EntryPtr get_tip(Uuid spine_id) const;

  // Held, after the service lock and before any store lock, across every
  // append_to_ledger of the ledger: the read lock alone would let two appends
  // build on the same tip, or two first appends create two spines.
  AsyncSemaphore& ledger_mutex(SystemLedger ledger) { return slot(ledger).mutex; }
  // Appends an entry of `type` to the ledger's spine and stores it; announces
  // it as CasHave. When the ledger has no spine yet, one is created and
  // stored with its genesis entry first (announced nothing); it stays the
  // ledger's spine even when the append then fails. It is not entered in the
  // owner index. The caller holds the ledger's mutex.
  Result<LedgerAppend> append_to_ledger(SystemLedger ledger, EntryType type);
  // The ledger's spine; none before its first append.
  std::optional<Uuid> ledger_spine(SystemLedger ledger) const;
  // Whether `spine_id` is the spine of one of the system ledgers.
  bool is_system_spine(const Uuid& spine_id) const;

  // The bond index: each bond id with the data last stored under it.
  void put_bond(std::string bond_id, nlohmann::json data);
  std::optional<nlohmann::json> bond(const std::string& bond_id) const;
  // Every bond id once, in ascending byte order.
  std::vector<std::string> bond_ids() const;

  std::uint64_t spine_count() const { return store_.spine_count(); }
  std::uint64_t entry_count() const { return store_.entry_count(); }

  // Attaching is done before the service is shared.
  void set_gossip_publisher(std::shared_ptr<GossipPublisher> publisher) {
    gossip_ = std::move(publisher);
  }
  GossipPublisher* gossip_publisher() const { return gossip_.get(); }

  // The attestation provider; none unless one is attached. Safe from any
  // thread: the slot has a lock of its own, never held across a call.
  void set_attestation_provider(std::shared_ptr<AttestationProvider> provider);
  std::shared_ptr<AttestationProvider> attestation_provider() const;

  // The checkout table: records the checkout under its new slice id,
  // replacing a record under the same id.
  void record_checkout(const Uuid& slice_id, SliceCheckoutRecord record);
  std::optional<SliceCheckoutRecord> checkout(const Uuid& slice_id) const;
  std::size_t checkout_count() const;

 private:
  enum class Announce { Nothing, EachEntry, Seal };
  // Stores a spine copy whose entries from position `first_new` on were just
  // appended, and announces them as `announce` says.
  Result<void> store_appended(Spine spine, std::size_t first_new, Announce announce);

  struct LedgerSlot {
    AsyncSemaphore mutex{1};
    // The ledger's spine id, written once by its first append (under
    // `mutex`) before `has_spine` is set, and never changed after: every
    // write checks it, so it is read without a lock.
    Uuid spine;
    std::atomic<bool> has_spine{false};
  };
  LedgerSlot& slot(SystemLedger ledger) { return ledgers_[static_cast<std::size_t>(ledger)]; }
  const LedgerSlot& slot(SystemLedger ledger) const {
    return ledgers_[static_cast<std::size_t>(ledger)];
  }

  MemoryStorage store_;
  std::array<LedgerSlot, 2> ledgers_;
  mutable Mutex bonds_mutex_;
  std::map<std::string, nlohmann::json, std::less<>> bonds_ KELVARN_GUARDED_BY(bonds_mutex_);
  Mutex owners_mutex_;
  std::unordered_map<std::string, Uuid> owners_ KELVARN_GUARDED_BY(owners_mutex_);
  std::shared_ptr<GossipPublisher> gossip_;
  mutable Mutex attestation_mutex_;
  std::shared_ptr<AttestationProvider> attestation_ KELVARN_GUARDED_BY(attestation_mutex_);
  mutable Mutex checkouts_mutex_;
  std::unordered_map<Uuid, SliceCheckoutRecord> checkouts_ KELVARN_GUARDED_BY(checkouts_mutex_);
};

}  // namespace kelvarn::core
