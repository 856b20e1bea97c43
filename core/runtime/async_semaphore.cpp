#include "core/runtime/async_semaphore.hpp"

namespace kelvarn::core {

std::size_t AsyncSemaphore::available() const {
  std::lock_guard g(m_);
  return available_;
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  {
    std::lock_guard g(m_);
    if (available_ > 0 && queue_.empty_locked()) {
      --available_;
      co_return Permit(this);
    }
  }
  WaitQueue::Waiter w;
  co_await queue_.wait(w);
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
