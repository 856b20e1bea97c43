/*
 * Builds the shared state behind KelvarnApiService and keeps the KLAR session map. put gives each
 * registration a fresh serial and overwrites any earlier serial for the same id; a Registration's
 * release removes its id only while its own serial is still stored, so an older connection ending
 * never drops a newer connection's entry.
 */
#include "api/service/kelvarn_api_service.hpp"

#include <utility>

namespace kelvarn::api {

KelvarnApiService::KelvarnApiService() : shared_(std::make_shared<Shared>()) {
  // The write path gets its owner only after construction, since shared_ exists only once
  // make_shared returns.
  shared_->write_path.set_owner(shared_);
}

KlarSessions::Registration KlarSessions::put(const std::shared_ptr<KlarSessions>& map,
                                             std::string session_id) {
  std::uint64_t serial = 0;
  {
    core::LockGuard lock(map->mutex_);
    serial = map->next_serial_++;
    map->serials_.insert_or_assign(session_id, serial);
  }
  return Registration(map, std::move(session_id), serial);
}

bool KlarSessions::contains(std::string_view session_id) const {
  core::SharedLock lock(mutex_);
  return serials_.find(session_id) != serials_.end();
}

void KlarSessions::remove(const std::string& session_id, std::uint64_t serial) {
  core::LockGuard lock(mutex_);
  const auto it = serials_.find(session_id);
  // A differing serial means a later connection took this id over, so its entry stays.
  if (it == serials_.end() || it->second != serial) return;
  serials_.erase(it);
}

KlarSessions::Registration::Registration(Registration&& other) noexcept
    : map_(std::move(other.map_)),
      session_id_(std::move(other.session_id_)),
      serial_(std::exchange(other.serial_, 0)) {}

KlarSessions::Registration& KlarSessions::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // The registration being overwritten gives up its own entry before taking over the other's.
    release();
    map_ = std::move(other.map_);
    session_id_ = std::move(other.session_id_);
    serial_ = std::exchange(other.serial_, 0);
  }
  return *this;
}

KlarSessions::Registration::~Registration() {
  release();
}

void KlarSessions::Registration::release() {
  if (map_) map_->remove(session_id_, serial_);
  map_.reset();
}

}  // namespace kelvarn::api
