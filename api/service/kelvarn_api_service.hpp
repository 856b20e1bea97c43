#pragma once
// KelvarnApiService: the handle on the ledger service that both front ends
// share. Copies of the handle share one service, one service lock, one KLAR
// session-key map and one start instant.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "api/service/signer.hpp"
#include "core/runtime/async_rw_lock.hpp"
#include "core/service/kelvarn_service.hpp"
#include "core/service/write_path.hpp"

namespace kelvarn::api {

class KelvarnApiService {
 public:
  KelvarnApiService();

  // The service lock: operations run under it (see run_operation).
  core::AsyncRwLock& lock() const { return shared_->lock; }

  // The service itself: for operation bodies, which run_operation runs
  // under the lock in the operation's mode, and for start-up wiring before
  // the handle is shared.
  core::KelvarnService& ledger() const { return shared_->service; }

  // The signer of appended entries and session commits; none until one is
  // configured.
  const std::shared_ptr<Signer>& signer() const { return shared_->signer; }
  void set_signer(std::shared_ptr<Signer> signer) const { shared_->signer = std::move(signer); }

  // KLAR session keys by session id; entries are never removed.
  asio::awaitable<void> put_klar_session_key(std::string session_id,
                                             std::array<std::uint8_t, 32> key) const;
  asio::awaitable<std::optional<std::array<std::uint8_t, 32>>> klar_session_key(
      std::string session_id) const;

  std::chrono::steady_clock::time_point start_time() const { return shared_->start_time; }
  // Taken by the start-up once the service is assembled.
  void set_start_time(std::chrono::steady_clock::time_point t) const { shared_->start_time = t; }

  // How many handles share this service (listeners, connections and
  // operations hold one each while they run).
  long handle_count() const { return shared_.use_count(); }

  // The write path that every write operation takes.
  core::WritePath& write_path() const { return shared_->write_path; }

  // How long an operation waits for the attestation provider's answer.
  std::chrono::milliseconds attestation_deadline() const { return shared_->attestation_deadline; }
  void set_attestation_deadline(std::chrono::milliseconds d) const {
    shared_->attestation_deadline = d;
  }

  // How long the health probes wait for the service lock and the counts.
  std::chrono::milliseconds health_deadline() const { return shared_->health_deadline; }
  void set_health_deadline(std::chrono::milliseconds d) const { shared_->health_deadline = d; }

 private:
  struct Shared {
    core::AsyncRwLock lock;
    core::WritePath write_path{lock};
    core::KelvarnService service;
    std::shared_ptr<Signer> signer;
    core::AsyncRwLock klar_keys_lock;
    std::unordered_map<std::string, std::array<std::uint8_t, 32>> klar_keys;
    std::chrono::steady_clock::time_point start_time = std::chrono::steady_clock::now();
    std::chrono::milliseconds attestation_deadline{10000};
    std::chrono::milliseconds health_deadline{5000};
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelvarn::api
