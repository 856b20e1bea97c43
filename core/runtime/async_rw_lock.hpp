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
//
// A writer may park its hold while nobody waits for the lock: whoever then
// queues for it, reader or writer, tells the holder at once, on the waiter's
// own loop, so that a hold kept for later is let go without waiting for the
// holder's loop.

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

  // The owner of a parked write hold.
  class Parked {
   public:
    // Someone has queued for the lock since the hold was parked: called
    // once, on the waiter's loop with no mutex held; the hold is no longer
    // parked by then. The owner lets the lock go.
    virtual void someone_waits() = 0;

   protected:
    ~Parked() = default;
  };
  // Parks the write hold of `owner`, who holds the lock for writing: false,
  // and nothing parked, when someone waits already.
  bool park(Parked& owner);
  // Takes the hold of `owner` back: false when someone has queued since it
  // was parked (and `owner` is told so, or is being told).
  bool unpark(Parked& owner);

 private:
  enum Kind : unsigned { kReader, kWriter };

  // Readers go together while no writer holds the lock; a writer goes alone.
  bool grant(const WaitQueue::Waiter& w) KELVARN_REQUIRES(queue_.mutex()) override;
  // Tells the owner of a parked hold that someone waits.
  void queued() override;

  std::size_t readers_ KELVARN_GUARDED_BY(queue_.mutex()) = 0;
  bool writer_ KELVARN_GUARDED_BY(queue_.mutex()) = false;
  Parked* parked_ KELVARN_GUARDED_BY(queue_.mutex()) = nullptr;
  WaitQueue queue_{*this};
};

}  // namespace kelvarn::core
