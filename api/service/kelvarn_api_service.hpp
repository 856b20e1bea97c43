#pragma once
// KelvarnApiService: the handle on the ledger service that both front ends
// share. Copies of the handle share one service, one service lock, one KLAR
// session-key map and one start instant.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/service/signer.hpp"
#include "core/crypto/crypto.hpp"
#include "core/runtime/async_rw_lock.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/service/kelvarn_service.hpp"
#include "core/service/write_path.hpp"

namespace asio {
class thread_pool;
}

namespace kelvarn::api {

// The KLAR sessions whose connection holds a session key, by session id:
// each registered by the connection whose handshake produced the key, for
// as long as that connection lasts. Only presence is kept here; the key
// itself stays in its connection, which wipes it when it ends. The mutex is
// held for one lookup, insertion or removal, never across a suspension and
// never together with the service lock.
class KlarSessions {
 public:
  // A connection's entry. When it ends, the entry is removed unless a later
  // connection has registered the same session id since.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();

   private:
    friend class KlarSessions;
    Registration(std::shared_ptr<KlarSessions> map, std::string session_id, std::uint64_t serial)
        : map_(std::move(map)), session_id_(std::move(session_id)), serial_(serial) {}
    void release();

    std::shared_ptr<KlarSessions> map_;
    std::string session_id_;
    std::uint64_t serial_ = 0;
  };

  KlarSessions() = default;
  KlarSessions(const KlarSessions&) = delete;
  KlarSessions& operator=(const KlarSessions&) = delete;

  // Registers `session_id`, taking it over from an earlier connection with
  // the same id.
  static Registration put(const std::shared_ptr<KlarSessions>& map, std::string session_id);

  // Whether a connection holding a key is registered under exactly this id.
  bool contains(std::string_view session_id) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void remove(const std::string& session_id, std::uint64_t serial);

  mutable core::SharedMutex mutex_;
  std::unordered_map<std::string, std::uint64_t, Hash, std::equal_to<>> serials_
      KELVARN_GUARDED_BY(mutex_);
  std::uint64_t next_serial_ KELVARN_GUARDED_BY(mutex_) = 1;
};

class KelvarnApiService {
 public:
  KelvarnApiService();

  // The service lock: operations run under it (see run_operation).
  core::AsyncRwLock& lock() const { return shared_->lock; }

  // The service itself: for operation bodies, which run_operation runs
  // under the lock in the operation's mode, and for start-up wiring before
  // the handle is shared.
  core::KelvarnService& ledger() const { return shared_->service; }

  // The signer of the entries that "entry.append" and session commits append;
  // none until one is configured.
  const std::shared_ptr<Signer>& signer() const { return shared_->signer; }
  void set_signer(std::shared_ptr<Signer> signer) const { shared_->signer = std::move(signer); }

  // The KLAR sessions whose connection holds a session key, shared by every
  // front end: the connection that completed a keyed handshake registers
  // for as long as it lasts; "klar.negotiate" asks whether one is.
  KlarSessions::Registration register_klar_session(std::string session_id) const {
    return KlarSessions::put(shared_->klar_sessions, std::move(session_id));
  }
  bool has_klar_session(std::string_view session_id) const {
    return shared_->klar_sessions->contains(session_id);
  }

  std::chrono::steady_clock::time_point start_time() const { return shared_->start_time; }
  // Taken by the start-up once the service is assembled.
  void set_start_time(std::chrono::steady_clock::time_point t) const { shared_->start_time = t; }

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

  // The one thread that builds and frees the values of very large messages,
  // so that an event loop's other connections do not wait that long; none:
  // the loop does. One thread, so that the memory a value takes goes back
  // to the system as soon as it is freed, as on a loop.
  asio::thread_pool* value_thread() const { return shared_->value_thread; }
  void set_value_thread(asio::thread_pool* thread) const { shared_->value_thread = thread; }

  // Whether the service has begun to stop: a value not yet built is then not
  // built. Read from any thread.
  bool stopping() const { return shared_->stopping.load(std::memory_order_relaxed); }
  void set_stopping() const { shared_->stopping.store(true, std::memory_order_relaxed); }

 private:
  struct Shared {
    core::AsyncRwLock lock;
    core::WritePath write_path{lock};
    core::KelvarnService service;
    std::shared_ptr<Signer> signer;
    std::shared_ptr<KlarSessions> klar_sessions = std::make_shared<KlarSessions>();
    std::chrono::steady_clock::time_point start_time = std::chrono::steady_clock::now();
    std::chrono::milliseconds attestation_deadline{10000};
    std::chrono::milliseconds health_deadline{5000};
    asio::thread_pool* value_thread = nullptr;
    std::atomic<bool> stopping{false};
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelvarn::api
