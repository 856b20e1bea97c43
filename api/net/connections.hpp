#pragma once
// The live connections of the service. Every accepted connection of every
// listener joins the registry for as long as it lasts, and with it the
// service's gate; the service's stop tells each to stop reading, so that a
// connection ends once its executing requests are answered, and then waits
// on the gate for the last of them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>

#include "core/net/stream_io.hpp"
#include "core/runtime/gate.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace kelvarn::api::net {

class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
  struct Live;

 public:
  // A connection's place in the registry and in the gate; leaves both when
  // destroyed. Used on the connection's own loop.
  class Membership {
   public:
    Membership(Membership&&) noexcept = default;
    Membership& operator=(Membership&&) = delete;
    ~Membership();

    // The stream that a stop ends reading on; a stop that came first is
    // applied at once. The stream must outlive the membership or be
    // destroyed with it, without a suspension in between.
    void attach(core::ByteStream& stream);
    // Emits a terminal cancellation when the service stops before a stream
    // is attached: for what a connection waits on before it reads.
    asio::cancellation_slot stop_slot();
    // What the memory budget calls, from any thread, to evict the connection
    // for answers it does not read: a WARN under `log_target` naming `peer`
    // and the bytes, and `stream` shut down at once; then, on the
    // connection's loop, the stream is closed.
    core::MemoryBudget::Evictor evictor(std::string peer, std::string_view log_target,
                                        core::ByteStream& stream) const;

   private:
    friend class ConnectionRegistry;
    Membership(std::shared_ptr<ConnectionRegistry> registry, std::shared_ptr<Live> live,
               std::uint64_t key, core::Gate::Holder holder)
        : registry_(std::move(registry)),
          live_(std::move(live)),
          key_(key),
          holder_(std::move(holder)) {}

    std::shared_ptr<ConnectionRegistry> registry_;
    std::shared_ptr<Live> live_;
    std::uint64_t key_;
    core::Gate::Holder holder_;
  };

  // With the gate that connections enter; a gate of its own without one.
  static std::shared_ptr<ConnectionRegistry> create(std::shared_ptr<core::Gate> gate = {});
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // A place for a connection served on `executor`, or nothing once the gate
  // is closed (the connection is then closed unserved).
  std::optional<Membership> join(const asio::any_io_executor& executor);

  // Tells every live connection to stop reading (see ByteStream::stop_reading);
  // from any thread. Connections that join later are told at once.
  void stop_reading_all();

  const std::shared_ptr<core::Gate>& gate() const { return gate_; }

 private:
  explicit ConnectionRegistry(std::shared_ptr<core::Gate> gate) : gate_(std::move(gate)) {}
  void remove(std::uint64_t key);
  static void stop_on_loop(const std::shared_ptr<Live>& live);

  std::shared_ptr<core::Gate> gate_;
  core::Mutex m_;
  std::uint64_t last_key_ KELVARN_GUARDED_BY(m_) = 0;
  bool stopping_ KELVARN_GUARDED_BY(m_) = false;
  std::unordered_map<std::uint64_t, std::shared_ptr<Live>> live_ KELVARN_GUARDED_BY(m_);
};

}  // namespace kelvarn::api::net
