#include "api/service/kelvarn_api_service.hpp"

namespace kelvarn::api {

KelvarnApiService::KelvarnApiService() : shared_(std::make_shared<Shared>()) {}

asio::awaitable<void> KelvarnApiService::put_klar_session_key(std::string session_id,
                                                              std::array<std::uint8_t, 32> key) const {
  auto guard = co_await shared_->klar_keys_lock.write();
  shared_->klar_keys.insert_or_assign(std::move(session_id), key);
}

asio::awaitable<std::optional<std::array<std::uint8_t, 32>>> KelvarnApiService::klar_session_key(
    std::string session_id) const {
  auto guard = co_await shared_->klar_keys_lock.read();
  auto it = shared_->klar_keys.find(session_id);
  if (it == shared_->klar_keys.end()) co_return std::nullopt;
  co_return it->second;
}

}  // namespace kelvarn::api
