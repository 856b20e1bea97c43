#pragma once
// WaitQueue: the waiting side of the coroutine primitives (lock, semaphore,
// signal). Waiters queue in arrival order and are granted by the owner's rule,
// the oldest first (or, for a queue that asks so, newest and oldest in turn);
// a waiter can give up through its operation's cancellation slot, and a grant
// that got there first stands.
//
// Waiters are intrusive: each lives in the frame of the waiting coroutine and
// stores the completion handler of its wait inline, so queueing, granting and
// giving up allocate nothing of the queue's own. A waiter may run on any loop:
// its completion is posted to its own executor, with outstanding work tracked
// while it waits, and its cancellation is handled on its own loop. When that
// executor is an io_context's own (every loop of the service), the posted
// completion is built inside the waiter too: granting and giving up allocate
// nothing at all, so a destructor that gives back what others wait for may
// grant them.
//
// The queue's mutex guards the owner's state as well as the queue: the owner
// locks it through mutex(), names it as its members' guard, and supplies the
// rule that decides whether the oldest waiter can go now.
//
// A waiter still queued when its loop shuts down is abandoned: it leaves the
// queue and its handler, with the waiting coroutine, is destroyed (see
// parked_wait.hpp). A queue destroyed with waiters completes each with
// operation_aborted.

#include <cstddef>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error_code.hpp>

#include "core/runtime/parked_wait.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace kelvarn::core {

class WaitQueue {
 public:
  // One queued wait. `kind` is the owner's to interpret (e.g. reader or writer).
  class Waiter final : private ParkedWait {
   public:
    explicit Waiter(unsigned k = 0) : kind(k) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    const unsigned kind;

   private:
    friend class WaitQueue;
    template <class Handler>
    struct Pending;
    template <class Handler>
    struct PendingOnLoop;
    struct OnCancel;

    // Takes the handler of the wait, connects its cancellation slot and
    // queues the waiter. Runs on the waiter's own loop.
    template <class Handler>
    void start(WaitQueue& queue, Handler handler);
    template <class P>
    P* emplace(P&& pending);
    template <class Handler>
    static void complete_pending(Waiter& w, asio::error_code ec);
    template <class Handler>
    static void complete_on_loop(Waiter& w, asio::error_code ec);
    template <class P>
    static void destroy_pending(Waiter& w);
    // Posts the handler's completion with `ec` to its own executor. Called
    // once, after the waiter has left the queue; the waiter may be gone as
    // soon as this returns.
    void complete(asio::error_code ec);
    void abandon() override;

    WaitQueue* queue_ = nullptr;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;  // in the queue, then in a list of granted waiters
    bool queued = false;     // guarded by the queue's mutex
    void (*complete_)(Waiter&, asio::error_code) = nullptr;
    void (*destroy_)(Waiter&) = nullptr;
    // Room for a Pending<Handler> (an awaitable's handler and its executor
    // take 64 bytes, 72 with a cancellation slot bound to the handler), or
    // for a PendingOnLoop<Handler> and then the completion posted to the
    // loop in its place.
    alignas(std::max_align_t) std::byte storage_[80];
  };

  // The owner's grant rule.
  class Rule {
   public:
    // Whether `w`, the waiter next in order, can go now; when it can, takes what it
    // is granted from the owner's state. Called with the queue's mutex held
    // (an override states it as KELVARN_REQUIRES(queue_.mutex())).
    virtual bool grant(const Waiter& w) = 0;
    // A waiter has queued and could not go at once. Called after, on the
    // waiter's loop, with the mutex released; the waiter may have been
    // granted meanwhile.
    virtual void queued() {}

   protected:
    ~Rule() = default;
  };

  // Which waiter the rule is asked about first.
  enum class Order : bool {
    Arrival,      // the oldest, always
    Alternating,  // the newest, then the oldest, and so on: under a long queue
                  // a newcomer waits little, and the oldest still goes on
  };

  explicit WaitQueue(Rule& rule, Order order = Order::Arrival) : rule_(rule), order_(order) {}
  ~WaitQueue();
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // Queues `w` (which must outlive the wait) and completes once it is
  // granted. Throws asio::system_error(operation_aborted) when the waiting
  // operation is cancelled before the grant.
  asio::awaitable<void> wait(Waiter& w);
  // The same, cancelled through `cancel` instead of the waiting operation's
  // own cancellation.
  asio::awaitable<void> wait(Waiter& w, asio::cancellation_slot cancel);

  // The mutex of the queue and of the owner's state.
  Mutex& mutex() const KELVARN_RETURN_CAPABILITY(m_) { return m_; }

  // Whether no one waits.
  bool empty_locked() const KELVARN_REQUIRES(m_) { return head_ == nullptr; }
  // The oldest waiter; null when no one waits.
  const Waiter* oldest_locked() const KELVARN_REQUIRES(m_) { return head_; }

  // Runs `change` on the owner's state under the mutex, then grants the
  // waiters that can go now. Their completions are posted after the mutex is
  // released; nothing is allocated of the queue's own. `change` states that
  // it needs the mutex: [this]() KELVARN_REQUIRES(queue_.mutex()) { ... }.
  template <class Change>
  void update(Change&& change) KELVARN_EXCLUDES(m_) {
    Waiter* ready;
    {
      LockGuard g(m_);
      run_locked(change);
      ready = grant_locked();
    }
    complete_granted(ready);
  }

 private:
  // Calls `change` with the mutex held. The capability that `change`
  // requires is this mutex named through the owner (queue_.mutex()), which
  // the analysis cannot tell from m_.
  template <class Change>
  void run_locked(Change& change) KELVARN_REQUIRES(m_) KELVARN_NO_THREAD_SAFETY_ANALYSIS {
    change();
  }
  // Queues `w` and grants whoever can go now.
  void enqueue(Waiter& w);
  // Gives up the wait of `w` unless it has been granted already.
  void cancel(Waiter& w);
  // Takes `w` off the queue, unless it has been granted already, and destroys
  // its handler: its loop is shutting down.
  void abandon(Waiter& w);
  void unlink(Waiter& w) KELVARN_REQUIRES(m_);
  // Takes the waiters that can go now off the queue, in order, and returns
  // them as a list linked through `next`.
  Waiter* grant_locked() KELVARN_REQUIRES(m_);
  // Completes each waiter of a list returned by grant_locked().
  static void complete_granted(Waiter* list);

  mutable Mutex m_;
  Rule& rule_;
  const Order order_;
  bool newest_next_ KELVARN_GUARDED_BY(m_) = true;  // Order::Alternating
  Waiter* head_ KELVARN_GUARDED_BY(m_) = nullptr;  // oldest waiter
  Waiter* tail_ KELVARN_GUARDED_BY(m_) = nullptr;
};

}  // namespace kelvarn::core
