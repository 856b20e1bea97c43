#pragma once
// Gate: counts what runs inside it (connections, background tasks). Once
// closed it admits nothing more, and tells when the last holder has left, so
// that the service stops only after what it started has ended, or after a
// grace it chooses. Safe to use from any thread.

#include <cstddef>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/runtime/one_shot_signal.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace kelvarn::core {

class Gate : public std::enable_shared_from_this<Gate> {
 public:
  // One place inside the gate, left when destroyed.
  class Holder {
   public:
    Holder(Holder&&) noexcept = default;
    Holder& operator=(Holder&& other) noexcept;
    ~Holder() { leave(); }

   private:
    friend class Gate;
    explicit Holder(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    void leave();
    std::shared_ptr<Gate> gate_;
  };

  static std::shared_ptr<Gate> create() { return std::shared_ptr<Gate>(new Gate()); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // A place inside, or nothing once the gate is closed.
  std::optional<Holder> try_enter();
  // Admits nothing more; those inside stay until they leave.
  void close();
  // How many are inside.
  std::size_t count() const;
  // Completes once the gate is closed and empty (true), or when the waiting
  // operation is cancelled first (false).
  asio::awaitable<bool> wait_empty();

 private:
  Gate() = default;
  void left();

  mutable Mutex m_;
  std::size_t inside_ KELVARN_GUARDED_BY(m_) = 0;
  bool closed_ KELVARN_GUARDED_BY(m_) = false;
  OneShotSignal emptied_;
};

}  // namespace kelvarn::core
