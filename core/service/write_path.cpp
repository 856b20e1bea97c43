#include "core/service/write_path.hpp"

#include <optional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvarn::core {

template <class Handler>
struct WriteJob::ResumeWith final : WriteJob::Resume {
  explicit ResumeWith(Handler h) : handler(std::move(h)) {}
  void post(bool combine) override {
    // Always posted, never run here: the caller resumes on its own loop.
    const auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), combine]() mutable { std::move(h)(combine); });
  }
  Handler handler;
};

namespace {

constexpr asio::cancellation_type ignore_cancellation(asio::cancellation_type) {
  return asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<void> WritePath::run(WriteJob& job, std::shared_ptr<void> keep_alive) {
  // Nothing from here on is cancellable: see the header.
  co_await asio::this_coro::reset_cancellation_state(ignore_cancellation);
  std::exception_ptr failure;
  bool combining = false;  // this caller runs the queue
  try {
    std::optional<AsyncRwLock::WriteGuard> guard;
    {
      LockGuard g(m_);
      if (!combining_) {
        // Nobody runs the queue, so it is empty: this caller takes the lock
        // for its job and for those that queue behind it meanwhile.
        combining_ = combining = true;
        guard = lock_.try_write();
      }
    }
    if (!combining) combining = co_await enqueue(job);
    if (combining) {
      if (!guard) guard = co_await lock_.write();
      const auto since = Clock::now();
      co_await run_one(job);
      const auto executor = co_await asio::this_coro::executor;
      after_own_job(*guard, since, executor, std::move(keep_alive));
      combining = false;
    }
  } catch (...) {
    // Only running out of memory gets here. The lock is released by now; the
    // queue must not be left without a caller to run it.
    failure = std::current_exception();
    if (combining) hand_over();
  }
  co_await asio::this_coro::reset_cancellation_state();
  if (!failure) failure = std::exchange(job.failure_, nullptr);
  if (failure) std::rethrow_exception(failure);
}

bool WritePath::release_if_idle(AsyncRwLock::WriteGuard& guard) {
  LockGuard g(m_);
  if (head_) return false;
  // Released before the flag drops, so that the next writer finds the lock
  // free as soon as it finds nobody combining.
  guard.release();
  combining_ = false;
  return true;
}

asio::awaitable<bool> WritePath::enqueue(WriteJob& job) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this, &job](auto handler) {
        // The handler's cancellation slot is left unconnected: a queued
        // write is never withdrawn.
        auto resume = std::make_unique<WriteJob::ResumeWith<decltype(handler)>>(std::move(handler));
        // Registered before the queue's mutex is taken, which every caller
        // and the runner contend for; this runs on the caller's loop, which
        // cannot shut down meanwhile.
        job.park(
            asio::query(asio::get_associated_executor(resume->handler), asio::execution::context));
        UniqueLock g(m_);
        if (!combining_) {
          // Whoever ran the queue finished after this caller looked, so the
          // queue is empty: this caller waits for the lock itself.
          combining_ = true;
          g.unlock();
          (void)job.leave();
          resume->post(true);
          return;
        }
        job.resume_ = std::move(resume);
        job.path_ = this;
        job.next_ = nullptr;
        if (tail_) {
          tail_->next_ = &job;
        } else {
          head_ = &job;
        }
        tail_ = &job;
      },
      asio::use_awaitable);
}

asio::awaitable<void> WritePath::run_one(WriteJob& job) {
  try {
    co_await job.run();
  } catch (...) {
    job.failure_ = std::current_exception();
  }
}

bool WritePath::hold_over(Clock::time_point since, std::size_t ran) {
  return ran >= kBatchLimit || Clock::now() - since >= kBatchTime;
}

void WritePath::after_own_job(AsyncRwLock::WriteGuard& guard, Clock::time_point since,
                              const asio::any_io_executor& executor,
                              std::shared_ptr<void> keep_alive) {
  if (release_if_idle(guard)) return;
  if (hold_over(since, 0)) {
    guard.release();
    hand_over();
    return;
  }
  // Others waiting for the lock get it while the caller goes on and its loop
  // gets round to the queue; with nobody waiting the hold goes on, bounded by
  // its time all the same.
  std::optional<AsyncRwLock::WriteGuard> held;
  if (lock_.has_waiters()) {
    guard.release();
  } else {
    held.emplace(std::move(guard));
  }
  asio::co_spawn(executor, combine(std::move(keep_alive), std::move(held), since), asio::detached);
}

asio::awaitable<void> WritePath::combine(std::shared_ptr<void> keep_alive,
                                         std::optional<AsyncRwLock::WriteGuard> guard,
                                         Clock::time_point since) {
  (void)keep_alive;  // the lock and the queue live as long as this task
  try {
    // The caller whose write was just run goes on with its answer first.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (!guard) {
      // Behind whoever arrived meanwhile, readers included; the queue stays
      // this task's to run, so writers keep queueing behind it.
      guard = co_await lock_.write();
      since = Clock::now();
    }
    for (std::size_t ran = 0;; ++ran) {
      if (release_if_idle(*guard)) co_return;
      if (hold_over(since, ran)) break;
      WriteJob* job = nullptr;
      {
        LockGuard g(m_);
        // A loop's shutdown may have taken the last job back meanwhile.
        if (head_) job = pop_locked();
      }
      if (!job) continue;
      (void)job->leave();
      // Held here while the job runs: should this loop be torn down
      // meanwhile, the caller's coroutine (which holds the job) goes with
      // this one instead of being left behind.
      std::unique_ptr<WriteJob::Resume> resume = std::move(job->resume_);
      co_await run_one(*job);
      // The job belongs to its caller, who may go on as soon as it is posted.
      resume->post(false);
    }
  } catch (...) {
    // Only running out of memory gets here: the queue still needs a runner.
  }
  // The hold is over: the oldest queued caller goes on from here, queueing
  // for the lock behind whoever arrived meanwhile.
  if (guard) guard->release();
  hand_over();
}

WriteJob* WritePath::pop_locked() {
  WriteJob* job = std::exchange(head_, head_->next_);
  if (!head_) tail_ = nullptr;
  return job;
}

void WriteJob::abandon() {
  path_->abandon(*this);
}

void WritePath::abandon(WriteJob& job) {
  std::unique_ptr<WriteJob::Resume> resume;
  {
    LockGuard g(m_);
    WriteJob* prev = nullptr;
    WriteJob* at = head_;
    while (at && at != &job) prev = std::exchange(at, at->next_);
    if (!at) return;  // taken off the queue already: it runs, and is answered
    (prev ? prev->next_ : head_) = job.next_;
    if (tail_ == &job) tail_ = prev;
    resume = std::move(job.resume_);
  }
  // Destroys the caller's handler, and with it the caller's coroutine.
}

void WritePath::hand_over() {
  WriteJob* next = nullptr;
  {
    LockGuard g(m_);
    if (!head_) {
      combining_ = false;
      return;
    }
    next = pop_locked();
  }
  (void)next->leave();
  std::unique_ptr<WriteJob::Resume> resume = std::move(next->resume_);
  resume->post(true);
}

}  // namespace kelvarn::core
