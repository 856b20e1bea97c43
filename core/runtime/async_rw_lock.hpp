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
#include <optional>

#include <asio/awaitable.hpp>

#include "core/runtime/release_guard.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/runtime/wait_queue.hpp"

namespace kelvarn::core {

class AsyncRwLock : private WaitQueue::Rule {
  void release_read();
  void release_write();

 public:
  // Each holds one acquisition and gives it back when destroyed.
  using ReadGuard = ReleaseGuard<AsyncRwLock, &AsyncRwLock::release_read>;
  using WriteGuard = ReleaseGuard<AsyncRwLock, &AsyncRwLock::release_write>;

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
  // Whether anyone waits for the lock now.
  bool has_waiters() const;

 private:
  enum Kind : unsigned { kReader, kWriter };

  // Readers go together while no writer holds the lock; a writer goes alone.
  bool grant(const WaitQueue::Waiter& w) KELVARN_REQUIRES(queue_.mutex()) override;

  std::size_t readers_ KELVARN_GUARDED_BY(queue_.mutex()) = 0;
  bool writer_ KELVARN_GUARDED_BY(queue_.mutex()) = false;
  WaitQueue queue_{*this};
};

}  // namespace kelvarn::core
