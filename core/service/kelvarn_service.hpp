#pragma once
// KelvarnService: the ledger service. It owns the store and the ledger's
// other shared state; both front ends reach it under the service lock held by
// the API layer, so none of its steps takes that lock itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/service/async_rw_lock.hpp"
#include "core/service/gossip_publisher.hpp"
#include "core/storage/memory_storage.hpp"

namespace kelvarn::core {

class KelvarnService {
 public:
  KelvarnService() = default;
  KelvarnService(const KelvarnService&) = delete;
  KelvarnService& operator=(const KelvarnService&) = delete;

  MemoryStorage& store() { return store_; }

  // The owner's spine id, creating the owner's spine on first use.
  asio::awaitable<Result<Uuid>> create_spine(Did owner, std::optional<std::string> name);
  // The next entry for an Active spine.
  asio::awaitable<Result<Entry>> build_entry(Uuid spine_id, EntryType type);
  // Appends the entry to the stored spine and stores both.
  asio::awaitable<Result<Hash32>> append_entry(Uuid spine_id, Entry entry);
  // Stores a spine that was just appended to, with its last entry, and
  // announces that entry; returns it.
  asio::awaitable<Result<EntryPtr>> store_appended(const Spine& spine);
  // The spine's last entry, or null when the spine is not stored.
  asio::awaitable<EntryPtr> get_tip(Uuid spine_id);

  asio::awaitable<std::uint64_t> spine_count() { return store_.spine_count(); }
  asio::awaitable<std::uint64_t> entry_count() { return store_.entry_count(); }

  // Attaching is done before the service is shared.
  void set_gossip_publisher(std::shared_ptr<GossipPublisher> publisher) {
    gossip_ = std::move(publisher);
  }
  GossipPublisher* gossip_publisher() const { return gossip_.get(); }

 private:
  MemoryStorage store_;
  AsyncRwLock owners_lock_;
  std::unordered_map<std::string, Uuid> owners_;
  std::shared_ptr<GossipPublisher> gossip_;
};

}  // namespace kelvarn::core
