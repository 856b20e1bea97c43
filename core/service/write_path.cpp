#include "core/service/write_path.hpp"

#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/runtime/yield_to_loop.hpp"

namespace kelvarn::core {

template <class Handler>
struct WriteJob::ResumeWith final : WriteJob::Resume {
  ResumeWith(Handler h, TrackedLoopExecutor l) : handler(std::move(h)), loop(std::move(l)) {}

  void post(bool combine) noexcept override {
    // Always posted, never run here: the caller resumes on its own loop.
    post_in_room(loop, room, sizeof room, [self = ResumePtr(this), combine]() mutable {
      Handler h = static_cast<ResumeWith&>(*self.release()).take();
      std::move(h)(combine);
    });
  }
  void drop() noexcept override { (void)take(); }

  // Ends this completion and hands its handler over: the handler's end may
  // end the job that holds this.
  Handler take() noexcept {
    Handler h = std::move(handler);
    this->~ResumeWith();
    return h;
  }

  Handler handler;
  TrackedLoopExecutor loop;
  // Where the loop's operation that posts the completion is built: it holds
  // the posted function (this and a flag) and the allocator that built it.
  alignas(std::max_align_t) std::byte room[64];
};

namespace {

constexpr asio::cancellation_type ignore_cancellation(asio::cancellation_type) {
  return asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<void> WritePath::run(WriteJob& job) {
  // Nothing from here on is cancellable: see the header.
  co_await asio::this_coro::reset_cancellation_state(ignore_cancellation);
  std::exception_ptr failure;
  bool combining = false;  // this caller runs the queue
  try {
    std::optional<Hold> hold;
    // Set when this caller took a waiting hold over: its own ticket, and the
    // jobs with lower ones were queued before it and run first.
    std::optional<std::uint64_t> ticket;
    bool spent = false;
    {
      LockGuard g(m_);
      if (!combining_) {
        // Nobody runs the queue, so it is empty: this caller takes the lock
        // for its job and for those that queue behind it meanwhile.
        combining_ = combining = true;
        if (auto guard = lock_.try_write()) hold.emplace(std::move(*guard), Clock::now());
      } else if (waiting_hold_) {
        // The hold that waits for its task: this caller takes it over, and
        // the queue with it.
        bool waited_for = false;
        hold = take_waiting_hold(waited_for);
        combining = true;
        ticket = next_ticket_++;
        spent = waited_for || hold_over(*hold);
      }
    }
    // A hold found over, or waited for, goes at once: this caller queues for
    // the lock behind whoever waits, and runs the queue from there.
    if (spent) hold.reset();
    for (;;) {
      if (!combining) {
        // A queued caller's completion is posted to its loop in room of its own.
        const auto loop = loop_of(co_await asio::this_coro::executor);
        if (!loop) {
          throw std::invalid_argument("a write's caller runs on an io_context's own executor");
        }
        combining = co_await enqueue(job, *loop, std::exchange(ticket, std::nullopt));
      }
      if (!combining) break;
      if (!hold) {
        auto guard = co_await lock_.write();
        hold.emplace(std::move(guard), Clock::now());
      }
      if (ticket && !co_await run_queued(*hold, *ticket)) {
        // The hold ended first: the queue goes on without this caller, whose
        // own job takes its place in it.
        hold.reset();
        hand_over();
        combining = false;
        continue;
      }
      // Run here, not by a coroutine of its own: one frame less per write.
      try {
        co_await job.run();
      } catch (...) {
        job.failure_ = std::current_exception();
      }
      const auto executor = co_await asio::this_coro::executor;
      after_own_job(std::move(*hold), executor);
      combining = false;
      break;
    }
  } catch (...) {
    // Only running out of memory, or a caller off any loop that has to
    // queue, gets here. The lock is released by now; the queue must not be
    // left without a caller to run it.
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

asio::awaitable<bool> WritePath::enqueue(WriteJob& job, const TrackedLoopExecutor& loop,
                                         std::optional<std::uint64_t> ticket) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this, &job, &loop, ticket](auto handler) {
        using Resume = WriteJob::ResumeWith<decltype(handler)>;
        static_assert(sizeof(Resume) <= WriteJob::kResumeSize &&
                          alignof(Resume) <= alignof(std::max_align_t),
                      "a queued write's completion fits the room its job sets aside");
        // The handler's cancellation slot is left unconnected: a queued
        // write is never withdrawn.
        auto* resume =
            ::new (static_cast<void*>(job.resume_room_)) Resume(std::move(handler), loop);
        // Registered before the queue's mutex is taken, which every caller
        // and the runner contend for; this runs on the caller's loop, which
        // cannot shut down meanwhile.
        job.park(asio::query(resume->loop, asio::execution::context));
        UniqueLock g(m_);
        if (!combining_) {
          // Whoever ran the queue finished after this caller looked, so the
          // queue is empty: this caller waits for the lock itself.
          combining_ = true;
          g.unlock();
          (void)job.leave();
          WriteJob::post(WriteJob::ResumePtr(resume), true);
          return;
        }
        job.resume_ = WriteJob::ResumePtr(resume);
        job.path_ = this;
        if (ticket) {
          // Before the jobs that arrived after it.
          job.ticket_ = *ticket;
          WriteJob** at = &head_;
          while (*at && (*at)->ticket_ < job.ticket_) at = &(*at)->next_;
          job.next_ = *at;
          *at = &job;
          if (!job.next_) tail_ = &job;
          return;
        }
        job.ticket_ = next_ticket_++;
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

bool WritePath::hold_over(const Hold& hold) const {
  return hold.ran >= kBatchLimit || Clock::now() - hold.since >= batch_time_;
}

std::optional<WritePath::Hold> WritePath::take_waiting_hold(bool& waited_for) {
  if (!waiting_hold_) return std::nullopt;
  waited_for = !lock_.unpark(*this);
  return std::exchange(waiting_hold_, std::nullopt);
}

void WritePath::someone_waits() {
  std::optional<Hold> hold;
  {
    LockGuard g(m_);
    // Taken already (by the task or by an arriving writer), the hold is
    // theirs to let go.
    hold = std::exchange(waiting_hold_, std::nullopt);
  }
  if (!hold) return;
  hold.reset();
  hand_over();
}

WritePath::~WritePath() {
  LockGuard g(m_);
  if (waiting_hold_) (void)lock_.unpark(*this);
}

void WritePath::after_own_job(Hold hold, const asio::any_io_executor& executor) {
  if (release_if_idle(hold.guard)) return;
  if (hold_over(hold)) {
    hold.guard.release();
    hand_over();
    return;
  }
  // Others waiting for the lock get it while the caller goes on and its loop
  // gets round to the queue; with nobody waiting the hold goes on, and waits
  // for the task or for a writer that arrives first, until someone finds it
  // over or queues for the lock.
  bool parked;
  {
    LockGuard g(m_);
    parked = lock_.park(*this);
    if (parked) waiting_hold_.emplace(std::move(hold));
  }
  if (!parked) hold.guard.release();
  try {
    asio::co_spawn(executor, combine(owner_.lock(), !parked), asio::detached);
  } catch (...) {
    // Only running out of memory gets here, and the caller's own job has
    // run: the queue goes to its oldest caller instead, unless a writer took
    // the hold over meanwhile or someone who queued for the lock handed the
    // queue on.
    if (parked) {
      std::optional<Hold> left;
      {
        LockGuard g(m_);
        bool waited_for = false;
        left = take_waiting_hold(waited_for);
      }
      if (!left) return;
    }
    hand_over();
  }
}

asio::awaitable<void> WritePath::combine(std::shared_ptr<void> keep_alive, bool take_lock) {
  (void)keep_alive;  // the lock and the queue live as long as this task
  std::optional<Hold> hold;
  try {
    // The caller whose write was just run goes on with its answer first.
    co_await yield_to_loop();
    if (!take_lock) {
      bool waited_for = false;
      {
        LockGuard g(m_);
        hold = take_waiting_hold(waited_for);
      }
      // A writer that arrived meanwhile took the hold over, and the queue
      // with it, or someone who queued for the lock let it go and handed the
      // queue on.
      if (!hold) co_return;
      if (waited_for) {
        hold.reset();
        take_lock = true;
      }
    }
    if (take_lock) {
      // Behind whoever arrived meanwhile, readers included; the queue stays
      // this task's to run, so writers keep queueing behind it.
      auto guard = co_await lock_.write();
      hold.emplace(std::move(guard), Clock::now());
    }
    for (;;) {
      if (release_if_idle(hold->guard)) co_return;
      if (!co_await run_queued(*hold, std::numeric_limits<std::uint64_t>::max())) break;
    }
  } catch (...) {
    // Only running out of memory gets here: the queue still needs a runner,
    // unless a writer took the hold over before this task could.
    if (!take_lock && !hold) {
      bool waited_for = false;
      LockGuard g(m_);
      hold = take_waiting_hold(waited_for);
      if (!hold) co_return;
    }
  }
  // The hold is over: the oldest queued caller goes on from here, queueing
  // for the lock behind whoever arrived meanwhile.
  hold.reset();
  hand_over();
}

asio::awaitable<bool> WritePath::run_queued(Hold& hold, std::uint64_t below) {
  for (;;) {
    if (hold_over(hold)) co_return false;
    WriteJob* job = pop_before(below);
    if (!job) co_return true;
    // Held here while the job runs: should this loop be torn down
    // meanwhile, the caller's coroutine (which holds the job) goes with
    // this one instead of being left behind.
    WriteJob::ResumePtr resume = std::move(job->resume_);
    try {
      co_await job->run();
    } catch (...) {
      job->failure_ = std::current_exception();
    }
    ++hold.ran;
    // The job belongs to its caller, who may go on as soon as it is posted.
    WriteJob::post(std::move(resume), false);
  }
}

WriteJob* WritePath::pop_before(std::uint64_t below) {
  WriteJob* job = nullptr;
  {
    LockGuard g(m_);
    // A loop's shutdown may have taken the last job back meanwhile.
    if (head_ && head_->ticket_ < below) job = pop_locked();
  }
  if (job) (void)job->leave();
  return job;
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
  WriteJob::ResumePtr resume;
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
  WriteJob::post(std::move(next->resume_), true);
}

}  // namespace kelvarn::core
