#pragma once
// AsyncRwLock: a read-write lock for coroutines. Waiting never blocks a
// thread; waiters are served in arrival order, and a waiting writer holds back
// every reader that arrives after it. A waiter can give up (its operation is
// cancelled, for instance by a time-out); a writer that gives up lets the
// readers queued behind it in.
//
// A waiter may run on any loop: it is woken by a completion posted to its own
// executor, and its cancellation is handled on its own loop. Releasing the
// lock allocates nothing of the lock's own.
//
// The lock is held through guards; it must never be held across a call that
// waits on the lock itself.

#include <cstddef>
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

  asio::awaitable<void> wait(Waiter& w);
  // Queues `w` and grants whoever can run now.
  void enqueue(Waiter& w);
  // Gives up the wait of `w` unless it has been granted already.
  void cancel(Waiter& w);
  void unlink(Waiter& w);
  // Takes the waiters that can run now off the queue, in order, and returns
  // them as a list linked through `next`; called with m_ held.
  Waiter* grant_locked();
  // Completes each waiter of a list returned by grant_locked().
  static void complete_granted(Waiter* list);

  std::mutex m_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  Waiter* head_ = nullptr;  // oldest waiter
  Waiter* tail_ = nullptr;
};

}  // namespace kelvarn::core
