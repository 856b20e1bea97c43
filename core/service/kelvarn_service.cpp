#include "core/service/kelvarn_service.hpp"

namespace kelvarn::core {

asio::awaitable<Result<Uuid>> KelvarnService::create_spine(Did owner,
                                                           std::optional<std::string> name) {
  {
    auto lock = co_await owners_lock_.read();
    auto it = owners_.find(owner.str());
    if (it != owners_.end()) co_return it->second;
  }
  auto spine = Spine::create(owner, std::move(name), default_spine_config());
  if (!spine) co_return std::unexpected(spine.error());
  auto saved = co_await store_.save_entry(spine->entries[0]);
  if (!saved) co_return std::unexpected(saved.error());
  const Uuid id = spine->id;
  co_await store_.save_spine(std::move(*spine));
  {
    auto lock = co_await owners_lock_.write();
    owners_.insert_or_assign(owner.str(), id);
  }
  co_return id;
}

asio::awaitable<Result<Entry>> KelvarnService::build_entry(Uuid spine_id, EntryType type) {
  auto spine = co_await store_.get_spine(spine_id);
  if (!spine) co_return std::unexpected(KelvarnError::spine_not_found(spine_id));
  if (!spine->state.is_active()) co_return std::unexpected(KelvarnError::spine_sealed(spine_id));
  co_return spine->next_entry(std::move(type));
}

asio::awaitable<Result<Hash32>> KelvarnService::append_entry(Uuid spine_id, Entry entry) {
  auto spine = co_await store_.get_spine(spine_id);
  if (!spine) co_return std::unexpected(KelvarnError::spine_not_found(spine_id));
  auto hash = spine->append(std::move(entry));
  if (!hash) co_return std::unexpected(hash.error());
  auto stored = co_await store_appended(*spine);
  if (!stored) co_return std::unexpected(stored.error());
  co_return *hash;
}

asio::awaitable<Result<EntryPtr>> KelvarnService::store_appended(const Spine& spine) {
  if (spine.entries.empty()) {
    co_return std::unexpected(KelvarnError::internal("tip empty after append"));
  }
  EntryPtr last = spine.entries.back();
  auto saved = co_await store_.save_entry(last);
  if (!saved) co_return std::unexpected(saved.error());
  co_await store_.save_spine(spine);
  // The store has just hashed the entry afresh; that hash is announced.
  if (gossip_) gossip_->publish(GossipEvent{GossipEventKind::CasHave, spine.id, *saved, last->index});
  co_return last;
}

asio::awaitable<EntryPtr> KelvarnService::get_tip(Uuid spine_id) {
  auto spine = co_await store_.get_spine(spine_id);
  if (!spine || spine->entries.empty()) co_return nullptr;
  co_return spine->entries.back();
}

}  // namespace kelvarn::core
