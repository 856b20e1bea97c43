#pragma once
// AsyncRwLock: a read-write lock for coroutines. Waiting never blocks a
// thread; waiters are served in arrival order, and a waiting writer holds back
// every reader that arrives after it. A waiter can give up (its operation is
// cancelled, for instance by a time-out); a writer that gives up lets the
// readers queued behind it in.
//
// The lock is held through guards; it must never be held across a call that
// waits on the lock itself.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

namespace kelvarn::core {

class AsyncRwLock {
  void release_read();
  void release_write();

 public:
  // Holds one acquisition and gives it back when destroyed.
  template <void (AsyncRwLock::*Release)()>
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncRwLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (lock_) (std::exchange(lock_, nullptr)->*Release)();
    }
    bool owns() const { return lock_ != nullptr; }

   private:
    AsyncRwLock* lock_ = nullptr;
  };
  using ReadGuard = Guard<&AsyncRwLock::release_read>;
  using WriteGuard = Guard<&AsyncRwLock::release_write>;

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Waits for shared access. Throws asio::system_error(operation_aborted) when
  // the waiting operation is cancelled before access is granted.
  asio::awaitable<ReadGuard> read();
  // Waits for exclusive access; cancellation as for read().
  asio::awaitable<WriteGuard> write();

  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  struct Waiter;

  // Grants queued waiters in order while they can run; called with m_ held.
  void grant_locked(std::deque<std::shared_ptr<Waiter>>& wake);
  static void wake(std::deque<std::shared_ptr<Waiter>>& wake);
  asio::awaitable<void> wait(bool writer);

  std::mutex m_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace kelvarn::core
