#include "core/runtime/async_semaphore.hpp"

namespace kelvarn::core {

std::size_t AsyncSemaphore::available() const {
  std::lock_guard g(m_);
  return available_;
}

bool AsyncSemaphore::try_take() {
  std::lock_guard g(m_);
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
  queue_.update([this] { ++available_; });
}

}  // namespace kelvarn::core
