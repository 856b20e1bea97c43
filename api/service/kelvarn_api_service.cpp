#include "api/service/kelvarn_api_service.hpp"

#include <mutex>
#include <utility>

namespace kelvarn::api {

KelvarnApiService::KelvarnApiService() : shared_(std::make_shared<Shared>()) {}

KlarKeyMap::~KlarKeyMap() {
  for (auto& [id, entry] : entries_) core::crypto::wipe(entry.key);
}

KlarKeyMap::Registration KlarKeyMap::put(const std::shared_ptr<KlarKeyMap>& map,
                                         std::string session_id, const core::crypto::Key32& key) {
  std::uint64_t serial = 0;
  {
    std::unique_lock lock(map->mutex_);
    serial = map->next_serial_++;
    auto [it, inserted] = map->entries_.try_emplace(session_id, Entry{key, serial});
    if (!inserted) it->second = Entry{key, serial};  // overwrites the earlier key in place
  }
  return Registration(map, std::move(session_id), serial);
}

bool KlarKeyMap::contains(std::string_view session_id) const {
  std::shared_lock lock(mutex_);
  return entries_.find(session_id) != entries_.end();
}

void KlarKeyMap::remove(const std::string& session_id, std::uint64_t serial) {
  std::unique_lock lock(mutex_);
  const auto it = entries_.find(session_id);
  if (it == entries_.end() || it->second.serial != serial) return;
  core::crypto::wipe(it->second.key);
  entries_.erase(it);
}

KlarKeyMap::Registration::Registration(Registration&& other) noexcept
    : map_(std::move(other.map_)),
      session_id_(std::move(other.session_id_)),
      serial_(std::exchange(other.serial_, 0)) {}

KlarKeyMap::Registration& KlarKeyMap::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    release();
    map_ = std::move(other.map_);
    session_id_ = std::move(other.session_id_);
    serial_ = std::exchange(other.serial_, 0);
  }
  return *this;
}

KlarKeyMap::Registration::~Registration() {
  release();
}

void KlarKeyMap::Registration::release() {
  if (map_) map_->remove(session_id_, serial_);
  map_.reset();
}

}  // namespace kelvarn::api
