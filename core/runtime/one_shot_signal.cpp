/*
 * Keeps the flag under the wait queue's mutex, so set() goes through update(), which then grants
 * every queued waiter because grant() only checks the flag.
 */
#include "core/runtime/one_shot_signal.hpp"

#include <asio/system_error.hpp>

namespace kelvarn::core {

void OneShotSignal::set() {
  queue_.update([this]() KELVARN_REQUIRES(queue_.mutex()) { set_ = true; });
}

bool OneShotSignal::is_set() const {
  LockGuard g(queue_.mutex());
  return set_;
}

asio::awaitable<bool> OneShotSignal::wait() {
  if (is_set()) co_return true;
  WaitQueue::Waiter w;
  bool cancelled = false;
  try {
    co_await queue_.wait(w);
  } catch (const asio::system_error&) {
    // Cancellation arrives as the operation_aborted that use_awaitable throws, and becomes false.
    cancelled = true;
  }
  co_return !cancelled;
}

bool OneShotSignal::grant(const WaitQueue::Waiter&) {
  return set_;
}

}  // namespace kelvarn::core
