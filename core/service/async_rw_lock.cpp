#include "core/service/async_rw_lock.hpp"

#include <new>
#include <type_traits>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvarn::core {

// One queued acquisition. It lives in the frame of the waiting read() or
// write() and holds the completion handler of the wait, so that queueing,
// granting and giving up allocate nothing of the lock's own.
struct AsyncRwLock::Waiter {
  explicit Waiter(bool w) : writer(w) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Takes the handler of the wait, connects its cancellation slot and queues
  // the waiter. Runs on the waiter's own loop.
  template <class Handler>
  void start(AsyncRwLock& lock, Handler handler);

  // Posts the handler's completion with `ec` to its own executor. Called once,
  // after the waiter has left the queue; the waiter may be gone as soon as
  // this returns.
  void complete(asio::error_code ec) { complete_(*this, ec); }

  Waiter* prev = nullptr;
  Waiter* next = nullptr;  // in the queue, then in a list of granted waiters
  const bool writer;
  bool queued = false;  // guarded by the lock's mutex

 private:
  template <class Handler>
  struct Pending;
  struct OnCancel;
  template <class Handler>
  static void complete_pending(Waiter& w, asio::error_code ec);

  void (*complete_)(Waiter&, asio::error_code) = nullptr;
  // Room for a Pending<Handler>: an awaitable's handler and its executor
  // take 64 bytes.
  alignas(std::max_align_t) std::byte storage_[64];
};

template <class Handler>
struct AsyncRwLock::Waiter::Pending {
  using Work =
      std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                         asio::execution::outstanding_work.tracked))>;
  Handler handler;
  Work work;  // keeps the waiter's loop running while it waits
};

// Installed in the handler's cancellation slot: emitted on the waiter's loop.
struct AsyncRwLock::Waiter::OnCancel {
  OnCancel(AsyncRwLock* l, Waiter* w) : lock(l), waiter(w) {}
  void operator()(asio::cancellation_type type) {
    using enum asio::cancellation_type;
    if ((type & (terminal | partial | total)) != none) lock->cancel(*waiter);
  }
  AsyncRwLock* lock;
  Waiter* waiter;
};

template <class Handler>
void AsyncRwLock::Waiter::start(AsyncRwLock& lock, Handler handler) {
  using P = Pending<Handler>;
  static_assert(sizeof(P) <= sizeof(storage_) && alignof(P) <= alignof(std::max_align_t),
                "the waiter has no room for this handler");
  auto work = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
  auto* p = ::new (static_cast<void*>(storage_)) P{std::move(handler), std::move(work)};
  complete_ = &complete_pending<Handler>;
  auto slot = asio::get_associated_cancellation_slot(p->handler);
  if (slot.is_connected()) slot.template emplace<OnCancel>(&lock, this);
  lock.enqueue(*this);
}

template <class Handler>
void AsyncRwLock::Waiter::complete_pending(Waiter& w, asio::error_code ec) {
  auto* p = std::launder(reinterpret_cast<Pending<Handler>*>(w.storage_));
  auto work = std::move(p->work);
  Handler handler = std::move(p->handler);
  p->~Pending();
  // The slot is cleared on the waiter's loop, where it is also emitted, and
  // before the handler runs: the waiter's frame goes away with the handler.
  asio::post(work, [handler = std::move(handler), ec]() mutable {
    asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(ec);
  });
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard g(m_);
  if (writer_ || head_) return std::nullopt;
  ++readers_;
  return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard g(m_);
  if (writer_ || readers_ != 0 || head_) return std::nullopt;
  writer_ = true;
  return WriteGuard(this);
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  if (auto g = try_read()) co_return std::move(*g);
  Waiter w(false);
  co_await wait(w);
  co_return ReadGuard(this);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  if (auto g = try_write()) co_return std::move(*g);
  Waiter w(true);
  co_await wait(w);
  co_return WriteGuard(this);
}

// Completes with no error once `w` is granted, or with operation_aborted when
// the wait is cancelled first (use_awaitable turns that into a throw).
asio::awaitable<void> AsyncRwLock::wait(Waiter& w) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code)>(
      [](auto handler, AsyncRwLock* lock, Waiter* waiter) {
        waiter->start(*lock, std::move(handler));
      },
      asio::use_awaitable, this, &w);
}

void AsyncRwLock::enqueue(Waiter& w) {
  Waiter* ready;
  {
    std::lock_guard g(m_);
    w.prev = tail_;
    w.next = nullptr;
    (tail_ ? tail_->next : head_) = &w;
    tail_ = &w;
    w.queued = true;
    // The lock may have been released since the caller's attempt.
    ready = grant_locked();
  }
  complete_granted(ready);
}

void AsyncRwLock::cancel(Waiter& w) {
  Waiter* ready;
  {
    std::lock_guard g(m_);
    // A grant that got here first stands: its completion is on its way.
    if (!w.queued) return;
    unlink(w);
    ready = grant_locked();
  }
  complete_granted(ready);
  w.complete(asio::error::operation_aborted);
}

void AsyncRwLock::unlink(Waiter& w) {
  (w.prev ? w.prev->next : head_) = w.next;
  (w.next ? w.next->prev : tail_) = w.prev;
  w.queued = false;
}

AsyncRwLock::Waiter* AsyncRwLock::grant_locked() {
  Waiter* first = nullptr;
  Waiter** last = &first;
  while (head_ && !writer_) {
    Waiter* w = head_;
    if (w->writer) {
      if (readers_ != 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    unlink(*w);
    *last = w;
    last = &w->next;
  }
  *last = nullptr;
  return first;
}

void AsyncRwLock::complete_granted(Waiter* list) {
  while (list) {
    Waiter* w = list;
    list = w->next;  // read first: w may be gone once completed
    w->complete(asio::error_code{});
  }
}

void AsyncRwLock::release_read() {
  Waiter* ready;
  {
    std::lock_guard g(m_);
    --readers_;
    ready = grant_locked();
  }
  complete_granted(ready);
}

void AsyncRwLock::release_write() {
  Waiter* ready;
  {
    std::lock_guard g(m_);
    writer_ = false;
    ready = grant_locked();
  }
  complete_granted(ready);
}

}  // namespace kelvarn::core
