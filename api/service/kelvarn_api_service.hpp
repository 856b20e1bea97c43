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

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "api/service/signer.hpp"
#include "core/service/async_rw_lock.hpp"
#include "core/service/kelvarn_service.hpp"

namespace kelvarn::api {

class KelvarnApiService {
 public:
  // Shared access to the service for as long as the guard is held.
  struct ReadState {
    core::AsyncRwLock::ReadGuard guard;
    core::KelvarnService* service;
    core::KelvarnService& operator*() const { return *service; }
    core::KelvarnService* operator->() const { return service; }
  };
  // Exclusive access to the service for as long as the guard is held.
  struct WriteState {
    core::AsyncRwLock::WriteGuard guard;
    core::KelvarnService* service;
    core::KelvarnService& operator*() const { return *service; }
    core::KelvarnService* operator->() const { return service; }
  };

  KelvarnApiService();

  // Wait for the service lock without a time limit; cancelling the waiting
  // operation gives up the wait.
  asio::awaitable<ReadState> read_state() const;
  asio::awaitable<WriteState> write_state() const;
  core::AsyncRwLock& lock() const { return shared_->lock; }

  // The service itself, for start-up wiring before the handle is shared.
  core::KelvarnService& service_unlocked() const { return shared_->service; }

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

  // Write operations all run on one event loop when one is set: they queue
  // there for the service lock one after another instead of handing the lock
  // from thread to thread, which would stall it for a thread wake-up per
  // write. Set once at start-up, before the handle is shared.
  void set_writer_executor(asio::any_io_executor ex) const { shared_->writer = std::move(ex); }
  template <class T>
  asio::awaitable<T> on_writer(asio::awaitable<T> op) const {
    if (!shared_->writer) co_return co_await std::move(op);
    co_return co_await asio::co_spawn(*shared_->writer, std::move(op), asio::use_awaitable);
  }

 private:
  struct Shared {
    core::AsyncRwLock lock;
    core::KelvarnService service;
    std::shared_ptr<Signer> signer;
    core::AsyncRwLock klar_keys_lock;
    std::unordered_map<std::string, std::array<std::uint8_t, 32>> klar_keys;
    std::chrono::steady_clock::time_point start_time = std::chrono::steady_clock::now();
    std::optional<asio::any_io_executor> writer;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelvarn::api
