#pragma once
// KelvarnApiService: the handle on the ledger service that both front ends
// share. Copies of the handle share one service, one service lock, one KLAR
// session-key map and one start instant.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/service/signer.hpp"
#include "core/crypto/crypto.hpp"
#include "core/runtime/async_rw_lock.hpp"
#include "core/service/kelvarn_service.hpp"
#include "core/service/write_path.hpp"

namespace kelvarn::api {

// KLAR session keys by session id, each published by the connection whose
// handshake produced it and held only while that connection lasts. The
// mutex is held for one lookup, insertion or removal, never across a
// suspension and never together with the service lock.
class KlarKeyMap {
 public:
  // A connection's entry in the map. When it ends, the entry is removed
  // (its key wiped) unless a later connection has registered the same
  // session id since.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();

   private:
    friend class KlarKeyMap;
    Registration(std::shared_ptr<KlarKeyMap> map, std::string session_id, std::uint64_t serial)
        : map_(std::move(map)), session_id_(std::move(session_id)), serial_(serial) {}
    void release();

    std::shared_ptr<KlarKeyMap> map_;
    std::string session_id_;
    std::uint64_t serial_ = 0;
  };

  KlarKeyMap() = default;
  KlarKeyMap(const KlarKeyMap&) = delete;
  KlarKeyMap& operator=(const KlarKeyMap&) = delete;
  ~KlarKeyMap();  // wipes what is left

  // Publishes `key` under `session_id`, replacing (and wiping) the key of an
  // earlier connection with the same id.
  static Registration put(const std::shared_ptr<KlarKeyMap>& map, std::string session_id,
                          const core::crypto::Key32& key);

  // Whether a key is held for exactly this session id.
  bool contains(std::string_view session_id) const;

 private:
  struct Entry {
    core::crypto::Key32 key;
    std::uint64_t serial;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void remove(const std::string& session_id, std::uint64_t serial);

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
  std::uint64_t next_serial_ = 1;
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

  // The signer of appended entries and session commits; none until one is
  // configured.
  const std::shared_ptr<Signer>& signer() const { return shared_->signer; }
  void set_signer(std::shared_ptr<Signer> signer) const { shared_->signer = std::move(signer); }

  // KLAR session keys by session id, shared by every front end: the
  // connection that completed a keyed handshake registers its key for as
  // long as it lasts; "klar.negotiate" asks whether one is held.
  KlarKeyMap::Registration register_klar_session_key(std::string session_id,
                                                     const core::crypto::Key32& key) const {
    return KlarKeyMap::put(shared_->klar_keys, std::move(session_id), key);
  }
  bool has_klar_session_key(std::string_view session_id) const {
    return shared_->klar_keys->contains(session_id);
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

 private:
  struct Shared {
    core::AsyncRwLock lock;
    core::WritePath write_path{lock};
    core::KelvarnService service;
    std::shared_ptr<Signer> signer;
    std::shared_ptr<KlarKeyMap> klar_keys = std::make_shared<KlarKeyMap>();
    std::chrono::steady_clock::time_point start_time = std::chrono::steady_clock::now();
    std::chrono::milliseconds attestation_deadline{10000};
    std::chrono::milliseconds health_deadline{5000};
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelvarn::api
