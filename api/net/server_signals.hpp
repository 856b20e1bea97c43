#pragma once
// Coordination pieces of the listeners: a one-shot signal that
// coroutines can wait for, and a fair counting semaphore of connection
// permits. Both are safe to use from any thread.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace kelvarn::api {

// Set once, never reset.
class OneShotSignal {
 public:
  void set();
  bool is_set() const;
  // Completes once the signal is set (true), or when the waiting operation is
  // cancelled first (false).
  asio::awaitable<bool> wait();

 private:
  struct Waiter;
  mutable std::mutex m_;
  bool set_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// A counting semaphore whose waiters receive permits in arrival order.
class AsyncSemaphore {
 public:
  // Gives its permit back when destroyed.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* sem) : sem_(sem) {}
    Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        sem_ = std::exchange(o.sem_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (sem_) std::exchange(sem_, nullptr)->release();
    }
    bool owns() const { return sem_ != nullptr; }

   private:
    AsyncSemaphore* sem_ = nullptr;
  };

  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for a permit. Throws asio::system_error(operation_aborted) when the
  // waiting operation is cancelled before a permit is granted.
  asio::awaitable<Permit> acquire();
  std::size_t available() const;

 private:
  struct Waiter;
  void release();
  // Hands free permits to queued waiters; called with m_ held.
  void grant_locked(std::vector<std::shared_ptr<Waiter>>& ready);
  static void wake(std::vector<std::shared_ptr<Waiter>>& ready);

  mutable std::mutex m_;
  std::size_t available_;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace kelvarn::api
