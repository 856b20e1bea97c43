#include "core/service/async_rw_lock.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvarn::core {

// One queued acquisition. The channel carries the grant; it is thread-safe, so
// a releaser on any thread can wake a waiter whose coroutine runs elsewhere,
// and a grant sent before the waiter starts receiving is kept.
struct AsyncRwLock::Waiter {
  Waiter(const asio::any_io_executor& ex, bool w) : writer(w), channel(ex, 1) {}
  bool writer;
  bool granted = false;  // guarded by the lock's mutex
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
};

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard g(m_);
  if (writer_ || !queue_.empty()) return std::nullopt;
  ++readers_;
  return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard g(m_);
  if (writer_ || readers_ != 0 || !queue_.empty()) return std::nullopt;
  writer_ = true;
  return WriteGuard(this);
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  if (auto g = try_read()) co_return std::move(*g);
  co_await wait(false);
  co_return ReadGuard(this);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  if (auto g = try_write()) co_return std::move(*g);
  co_await wait(true);
  co_return WriteGuard(this);
}

asio::awaitable<void> AsyncRwLock::wait(bool writer) {
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex, writer);
  {
    std::deque<std::shared_ptr<Waiter>> ready;
    std::lock_guard g(m_);
    queue_.push_back(waiter);
    // The lock may have been released between the failed attempt and now.
    grant_locked(ready);
    wake(ready);
  }
  auto [ec, signalled] = co_await waiter->channel.async_receive(
      asio::experimental::as_tuple(asio::use_awaitable));
  (void)signalled;
  std::deque<std::shared_ptr<Waiter>> ready;
  {
    std::lock_guard g(m_);
    // A grant that raced with cancellation still counts: the caller holds
    // the lock and its guard releases it.
    if (waiter->granted) co_return;
    queue_.erase(std::find(queue_.begin(), queue_.end(), waiter));
    grant_locked(ready);
  }
  wake(ready);
  throw asio::system_error(ec ? ec : asio::error::operation_aborted);
}

void AsyncRwLock::grant_locked(std::deque<std::shared_ptr<Waiter>>& ready) {
  while (!queue_.empty()) {
    auto& front = queue_.front();
    if (front->writer) {
      if (writer_ || readers_ != 0) return;
      writer_ = true;
    } else {
      if (writer_) return;
      ++readers_;
    }
    front->granted = true;
    ready.push_back(std::move(front));
    queue_.pop_front();
    if (writer_) return;
  }
}

void AsyncRwLock::wake(std::deque<std::shared_ptr<Waiter>>& ready) {
  for (auto& w : ready) w->channel.try_send(asio::error_code{}, true);
  ready.clear();
}

void AsyncRwLock::release_read() {
  std::deque<std::shared_ptr<Waiter>> ready;
  {
    std::lock_guard g(m_);
    --readers_;
    grant_locked(ready);
  }
  wake(ready);
}

void AsyncRwLock::release_write() {
  std::deque<std::shared_ptr<Waiter>> ready;
  {
    std::lock_guard g(m_);
    writer_ = false;
    grant_locked(ready);
  }
  wake(ready);
}

}  // namespace kelvarn::core
