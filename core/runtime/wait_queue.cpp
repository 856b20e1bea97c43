#include "core/runtime/wait_queue.hpp"

#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>

#include "core/runtime/post_in_room.hpp"

namespace kelvarn::core {

template <class Handler>
struct WaitQueue::Waiter::Pending {
  using Work =
      std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                         asio::execution::outstanding_work.tracked))>;
  Handler handler;
  Work work;  // keeps the waiter's loop running while it waits
};

// The same, for a handler whose executor is its io_context's own.
template <class Handler>
struct WaitQueue::Waiter::PendingOnLoop {
  Handler handler;
  TrackedLoopExecutor work;
};

// Installed in the handler's cancellation slot: emitted on the waiter's loop.
struct WaitQueue::Waiter::OnCancel {
  OnCancel(WaitQueue* q, Waiter* w) : queue(q), waiter(w) {}
  void operator()(asio::cancellation_type type) {
    using enum asio::cancellation_type;
    if ((type & (terminal | partial | total)) != none) queue->cancel(*waiter);
  }
  WaitQueue* queue;
  Waiter* waiter;
};

template <class P>
P* WaitQueue::Waiter::emplace(P&& pending) {
  static_assert(sizeof(P) <= sizeof(storage_) && alignof(P) <= alignof(std::max_align_t),
                "the waiter has no room for this handler");
  destroy_ = &destroy_pending<P>;
  return ::new (static_cast<void*>(storage_)) P(std::move(pending));
}

template <class Handler>
void WaitQueue::Waiter::start(WaitQueue& queue, Handler handler) {
  Handler* kept;
  if (auto loop = loop_of(asio::get_associated_executor(handler))) {
    park(asio::query(*loop, asio::execution::context));
    kept = &emplace(PendingOnLoop<Handler>{std::move(handler), std::move(*loop)})->handler;
    complete_ = &complete_on_loop<Handler>;
  } else {
    auto work = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    park(asio::query(work, asio::execution::context));
    kept = &emplace(Pending<Handler>{std::move(handler), std::move(work)})->handler;
    complete_ = &complete_pending<Handler>;
  }
  queue_ = &queue;
  auto slot = asio::get_associated_cancellation_slot(*kept);
  if (slot.is_connected()) slot.template emplace<OnCancel>(&queue, this);
  queue.enqueue(*this);
}

namespace {

// The completion posted to a waiter's executor. The slot is cleared on the
// waiter's loop, where it is also emitted, and before the handler runs: the
// waiter's frame goes away with the handler.
template <class Handler>
struct Resume {
  Handler handler;
  asio::error_code ec;
  void operator()() {
    asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(ec);
  }
};

}  // namespace

template <class Handler>
void WaitQueue::Waiter::complete_pending(Waiter& w, asio::error_code ec) {
  auto* p = std::launder(reinterpret_cast<Pending<Handler>*>(w.storage_));
  auto work = std::move(p->work);
  Resume<Handler> resume{std::move(p->handler), ec};
  p->~Pending();
  asio::post(work, std::move(resume));
}

template <class Handler>
void WaitQueue::Waiter::complete_on_loop(Waiter& w, asio::error_code ec) {
  auto* p = std::launder(reinterpret_cast<PendingOnLoop<Handler>*>(w.storage_));
  auto work = std::move(p->work);
  Resume<Handler> resume{std::move(p->handler), ec};
  p->~PendingOnLoop();
  // Built where the handler lay: the loop's operation takes the handler out
  // and frees its memory before it calls it, so the room is free again
  // before the waiter's frame can go away.
  post_in_room(work, w.storage_, sizeof w.storage_, std::move(resume));
}

template <class P>
void WaitQueue::Waiter::destroy_pending(Waiter& w) {
  auto* p = std::launder(reinterpret_cast<P*>(w.storage_));
  asio::get_associated_cancellation_slot(p->handler).clear();
  p->~P();
}

void WaitQueue::Waiter::complete(asio::error_code ec) {
  // Posted even when the loop's shutdown took the waiter first: the shutdown
  // finds it granted and leaves it, and the loop destroys what is posted.
  (void)leave();
  complete_(*this, ec);
}

void WaitQueue::Waiter::abandon() {
  queue_->abandon(*this);
}

// Completes with no error once `w` is granted, or with operation_aborted when
// the wait is cancelled first (use_awaitable turns that into a throw).
asio::awaitable<void> WaitQueue::wait(Waiter& w) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code)>(
      [](auto handler, WaitQueue* queue, Waiter* waiter) {
        waiter->start(*queue, std::move(handler));
      },
      asio::use_awaitable, this, &w);
}

asio::awaitable<void> WaitQueue::wait(Waiter& w, asio::cancellation_slot cancel) {
  auto token = asio::bind_cancellation_slot(cancel, asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(asio::error_code)>(
      [](auto handler, WaitQueue* queue, Waiter* waiter) {
        waiter->start(*queue, std::move(handler));
      },
      token, this, &w);
}

void WaitQueue::enqueue(Waiter& w) {
  Waiter* ready;
  bool waits;
  {
    LockGuard g(m_);
    w.prev = tail_;
    w.next = nullptr;
    (tail_ ? tail_->next : head_) = &w;
    tail_ = &w;
    w.queued = true;
    // The owner's state may have changed since the caller's attempt.
    ready = grant_locked();
    waits = w.queued;
  }
  complete_granted(ready);
  if (waits) rule_.queued();
}

void WaitQueue::cancel(Waiter& w) {
  Waiter* ready;
  {
    LockGuard g(m_);
    // A grant that got here first stands: its completion is on its way.
    if (!w.queued) return;
    unlink(w);
    // A waiter that gives up may have been holding back those behind it.
    ready = grant_locked();
  }
  complete_granted(ready);
  w.complete(asio::error::operation_aborted);
}

void WaitQueue::abandon(Waiter& w) {
  Waiter* ready;
  {
    LockGuard g(m_);
    if (!w.queued) return;  // granted or cancelled: its completion is posted
    unlink(w);
    ready = grant_locked();
  }
  complete_granted(ready);
  w.destroy_(w);
}

WaitQueue::~WaitQueue() {
  Waiter* list;
  {
    LockGuard g(m_);
    list = head_;
    for (Waiter* w = head_; w; w = w->next) w->queued = false;
    head_ = tail_ = nullptr;
  }
  while (list) {
    Waiter* w = list;
    list = w->next;
    w->complete(asio::error::operation_aborted);
  }
}

void WaitQueue::unlink(Waiter& w) {
  (w.prev ? w.prev->next : head_) = w.next;
  (w.next ? w.next->prev : tail_) = w.prev;
  w.queued = false;
}

WaitQueue::Waiter* WaitQueue::grant_locked() {
  Waiter* first = nullptr;
  Waiter** last = &first;
  for (;;) {
    Waiter* w = order_ == Order::Alternating && newest_next_ ? tail_ : head_;
    if (w == nullptr || !rule_.grant(*w)) break;
    if (order_ == Order::Alternating) newest_next_ = !newest_next_;
    unlink(*w);
    *last = w;
    last = &w->next;
  }
  *last = nullptr;
  return first;
}

void WaitQueue::complete_granted(Waiter* list) {
  while (list) {
    Waiter* w = list;
    list = w->next;  // read first: w may be gone once completed
    w->complete(asio::error_code{});
  }
}

}  // namespace kelvarn::core
