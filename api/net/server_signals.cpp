/*
 * Implements the one-shot signal and the arrival-order semaphore on one pattern. Each waiting
 * coroutine builds a Waiter around a one-slot channel, registers it under the object's mutex, then
 * suspends on async_receive outside the lock. Wakers pick the waiters to release while holding the
 * mutex. set and release send on those channels only after dropping it. The buffered slot keeps a
 * wake-up sent between registration and the receive. A receive error means cancellation, after
 * which the waiter takes itself out of the list or queue.
 */
#include "api/net/server_signals.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvarn::api {

namespace {
// The channel carries the wake-up; it is thread-safe, and a wake-up sent before
// the waiter starts receiving is kept.
using WakeChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
}  // namespace

struct OneShotSignal::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
  WakeChannel channel;
};

void OneShotSignal::set() {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard g(m_);
    // A repeated set does nothing, so each registered waiter is sent to at most once.
    if (set_) return;
    set_ = true;
    // Emptying waiters_ under the lock means later waits see set_ and return at once instead of
    // registering.
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w->channel.try_send(asio::error_code{}, true);
}

bool OneShotSignal::is_set() const {
  std::lock_guard g(m_);
  return set_;
}

asio::awaitable<bool> OneShotSignal::wait() {
  // Getting the executor is itself a co_await, so the Waiter is built before the mutex is taken.
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard g(m_);
    // Checked under the mutex that set() uses, so a set cannot slip between this check and the
    // push.
    if (set_) co_return true;
    waiters_.push_back(waiter);
  }
  auto [ec, woken] =
      co_await waiter->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  (void)woken;
  std::lock_guard g(m_);
  // This is a no-op when set() already swapped the list out.
  std::erase(waiters_, waiter);
  // A cancelled receive still reports true if set_ became true meanwhile.
  co_return !ec || set_;
}

struct AsyncSemaphore::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
  bool granted = false;  // guarded by the semaphore's mutex
  WakeChannel channel;
};

std::size_t AsyncSemaphore::available() const {
  std::lock_guard g(m_);
  return available_;
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::vector<std::shared_ptr<Waiter>> ready;
    std::lock_guard g(m_);
    // The newcomer joins the back, and grants go strictly from the front. For example, with
    // available_ 1 and an empty queue it is granted here, and its channel already holds the
    // wake-up.
    queue_.push_back(waiter);
    grant_locked(ready);
    wake(ready);
  }
  auto [ec, woken] =
      co_await waiter->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  (void)woken;
  {
    std::vector<std::shared_ptr<Waiter>> ready;
    std::lock_guard g(m_);
    // A grant that raced with cancellation still counts.
    if (waiter->granted) co_return Permit(this);
    queue_.erase(std::find(queue_.begin(), queue_.end(), waiter));
    grant_locked(ready);
    wake(ready);
  }
  // A receive that ended without an error code and without a grant is still reported as
  // operation_aborted.
  throw asio::system_error(ec ? ec : asio::error::operation_aborted);
}

void AsyncSemaphore::grant_locked(std::vector<std::shared_ptr<Waiter>>& ready) {
  // Afterwards either no permit is free or nobody waits. For example, 2 free and 3 queued leaves 0
  // free and 1 queued.
  while (available_ > 0 && !queue_.empty()) {
    --available_;
    // Marked before the wake so acquire sees the grant even if its receive ends by cancellation.
    queue_.front()->granted = true;
    ready.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
}

void AsyncSemaphore::wake(std::vector<std::shared_ptr<Waiter>>& ready) {
  for (auto& w : ready) w->channel.try_send(asio::error_code{}, true);
  // Cleared so the caller's vector holds no stale waiters.
  ready.clear();
}

void AsyncSemaphore::release() {
  std::vector<std::shared_ptr<Waiter>> ready;
  {
    std::lock_guard g(m_);
    // A freed permit goes to the head of the queue first when anyone is waiting.
    ++available_;
    grant_locked(ready);
  }
  wake(ready);
}

}  // namespace kelvarn::api
