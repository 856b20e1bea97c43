/*
 * Counts free permits under the wait queue's mutex: a caller takes one directly only when a permit
 * is free and nobody is queued, otherwise it queues a waiter; grant takes a permit for a waiter
 * and release adds one back through the queue.
 */
#include "core/runtime/async_semaphore.hpp"

namespace kelvarn::core {

std::size_t AsyncSemaphore::available() const {
  LockGuard g(queue_.mutex());
  return available_;
}

bool AsyncSemaphore::try_take() {
  LockGuard g(queue_.mutex());
  // A queued waiter goes first even when a permit is free.
  if (available_ == 0 || !queue_.empty_locked()) return false;
  --available_;
  return true;
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  if (try_take()) co_return Permit(this);
  WaitQueue::Waiter w;
  co_await queue_.wait(w);
  co_return Permit(this);
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire(asio::cancellation_slot cancel) {
  if (try_take()) co_return Permit(this);
  WaitQueue::Waiter w;
  co_await queue_.wait(w, cancel);
  co_return Permit(this);
}

bool AsyncSemaphore::grant(const WaitQueue::Waiter&) {
  if (available_ == 0) return false;
  --available_;
  return true;
}

void AsyncSemaphore::release() {
  queue_.update([this]() KELVARN_REQUIRES(queue_.mutex()) { ++available_; });
}

}  // namespace kelvarn::core
