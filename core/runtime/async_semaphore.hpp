#pragma once
// AsyncSemaphore: a counting semaphore for coroutines whose waiters receive
// permits in arrival order. A waiter can give up (its operation is cancelled,
// for instance by a time-out) and leaves the permit to the next; a permit
// granted before the cancellation stands. Safe to use from any thread.

#include <cstddef>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include "core/runtime/release_guard.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/runtime/wait_queue.hpp"

namespace kelvarn::core {

class AsyncSemaphore : private WaitQueue::Rule {
  void release();

 public:
  // Gives its permit back when destroyed.
  using Permit = ReleaseGuard<AsyncSemaphore, &AsyncSemaphore::release>;

  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for a permit. Throws asio::system_error(operation_aborted) when the
  // waiting operation is cancelled before a permit is granted.
  asio::awaitable<Permit> acquire();
  // The same, cancelled through `cancel` instead of the waiting operation's
  // own cancellation.
  asio::awaitable<Permit> acquire(asio::cancellation_slot cancel);
  // A permit when one is free and nobody waits; an empty one otherwise.
  Permit try_acquire() { return try_take() ? Permit(this) : Permit(); }
  std::size_t available() const;

 private:
  // Takes a permit when one is free and nobody waits.
  bool try_take();
  bool grant(const WaitQueue::Waiter& w) KELVARN_REQUIRES(queue_.mutex()) override;

  std::size_t available_ KELVARN_GUARDED_BY(queue_.mutex());
  WaitQueue queue_{*this};
};

}  // namespace kelvarn::core
