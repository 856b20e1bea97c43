/*
 * Implements the lock's state: a reader count, a writer flag and a parked owner, all guarded by
 * the wait queue's mutex. The try_ calls take the lock only when no one is queued. read() and
 * write() fall back to queuing a Waiter, and the queue asks grant() whether a waiter can go in.
 * Releases change the state inside the queue's update.
 */
#include "core/runtime/async_rw_lock.hpp"

#include <utility>

namespace kelvarn::core {

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  LockGuard g(queue_.mutex());
  // Refusing while anyone is queued keeps arrival order, so a new reader cannot slip past a queued
  // writer.
  if (writer_ || !queue_.empty_locked()) return std::nullopt;
  ++readers_;
  return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  LockGuard g(queue_.mutex());
  if (writer_ || readers_ != 0 || !queue_.empty_locked()) return std::nullopt;
  writer_ = true;
  return WriteGuard(this);
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  if (auto g = try_read()) co_return std::move(*g);
  WaitQueue::Waiter w(kReader);
  co_await queue_.wait(w);
  // grant() has already counted this waiter, so the guard only takes over that acquisition.
  co_return ReadGuard(this);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  if (auto g = try_write()) co_return std::move(*g);
  WaitQueue::Waiter w(kWriter);
  co_await queue_.wait(w);
  co_return WriteGuard(this);
}

bool AsyncRwLock::has_waiters() const {
  LockGuard g(queue_.mutex());
  return !queue_.empty_locked();
}

bool AsyncRwLock::park(Parked& owner) {
  LockGuard g(queue_.mutex());
  if (!queue_.empty_locked()) return false;
  parked_ = &owner;
  return true;
}

bool AsyncRwLock::unpark(Parked& owner) {
  LockGuard g(queue_.mutex());
  // parked_ is cleared either way; a false result means queued() has already taken the owner.
  return std::exchange(parked_, nullptr) == &owner;
}

void AsyncRwLock::queued() {
  Parked* owner;
  {
    LockGuard g(queue_.mutex());
    owner = std::exchange(parked_, nullptr);
  }
  // Called after the mutex is dropped, as Parked requires. The exchange above means only one
  // caller gets the owner.
  if (owner) owner->someone_waits();
}

bool AsyncRwLock::grant(const WaitQueue::Waiter& w) {
  if (writer_) return false;
  if (w.kind == kWriter) {
    if (readers_ != 0) return false;
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

void AsyncRwLock::release_read() {
  queue_.update([this]() KELVARN_REQUIRES(queue_.mutex()) { --readers_; });
}

void AsyncRwLock::release_write() {
  queue_.update([this]() KELVARN_REQUIRES(queue_.mutex()) { writer_ = false; });
}

}  // namespace kelvarn::core
