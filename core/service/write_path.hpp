#pragma once
// WritePath: how every write reaches the service under its lock.
//
// A write that finds the lock free and no write queued takes the lock and
// runs at once, on its caller's own loop. A write that finds it taken joins a
// queue; whoever holds the lock for writing runs the queued writes itself,
// one after another in arrival order, before letting go, and hands each
// answer back to the loop its caller waits on. Under contention the lock thus
// changes hands once per batch instead of once per write, and no write waits
// for a thread to wake up before it can run.
//
// The holder answers its own caller first: the queued writes are run by a
// task of their own on its loop, which starts once the caller has gone on.
// The lock is let go meanwhile when others wait for it, and the task takes
// it again behind them (readers get their turn). When nobody waits for it,
// the hold waits for that task instead, and a write that arrives meanwhile,
// on any loop, takes the hold over: it runs the writes queued before its own,
// then its own, and goes on as a holder does. Its thread is awake already,
// so the queue does not stand still while the holder's loop answers its
// caller and gets round to the task (which then finds nothing to do). A
// hold is bounded in count and in time: after kBatchLimit queued writes, or
// once the lock has been held for kBatchTime (so after any write that waited
// long on a peer), the runner lets go and hands the queue to the oldest
// caller still waiting in it, who queues for the lock in the same way and
// goes on from there.
//
// The caller's answer may keep the holder's loop busy for long (a large
// answer to make), so the hold that waits for the task does not wait for
// that loop once it is due to end: whoever queues for the lock, on any loop,
// lets it go at once and hands the queue on, and a write that finds it over
// lets it go and takes the queue over, queueing for the lock behind whoever
// waits.
//
// A write, once handed to the path, runs to its end: cancelling its caller
// neither withdraws it nor cuts its operation short, and a caller's
// cancellation never reaches the writes of other callers that it runs. Only
// the shutdown of its caller's loop takes a queued write back: it leaves the
// queue unrun and its caller's coroutine is destroyed (see parked_wait.hpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/runtime/async_rw_lock.hpp"
#include "core/runtime/parked_wait.hpp"
#include "core/runtime/post_in_room.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace kelvarn::core {

class WritePath;

// One write: the operation to run under the write lock, and where the
// outcome goes. Lives with its caller until the write has run.
class WriteJob : private ParkedWait {
 public:
  WriteJob() = default;
  WriteJob(const WriteJob&) = delete;
  WriteJob& operator=(const WriteJob&) = delete;

  // Runs the operation; the write lock is held. The outcome stays in the job.
  virtual asio::awaitable<void> run() = 0;

 protected:
  ~WriteJob() = default;

 private:
  friend class WritePath;

  void abandon() override;

  // The completion of a queued caller, built in the job when it queues and
  // posted to the caller's own loop (an io_context's executor, as every
  // loop of the service's is) later, with the loop's operation built in room
  // the completion carries. Neither allocates, so queueing and resuming a
  // caller cannot fail for want of memory: the queue never loses a job, or
  // the caller that is to run it, to a failed post.
  struct Resume {
    // Posts the completion, which from then on owns itself: run, or
    // destroyed with its loop unrun, it is gone.
    virtual void post(bool combine) noexcept = 0;
    // Destroys the completion unrun, and with it the caller's coroutine
    // (which holds the job).
    virtual void drop() noexcept = 0;

   protected:
    ~Resume() = default;
  };
  struct Drop {
    void operator()(Resume* r) const noexcept { r->drop(); }
  };
  using ResumePtr = std::unique_ptr<Resume, Drop>;
  static void post(ResumePtr resume, bool combine) noexcept { resume.release()->post(combine); }
  template <class Handler>
  struct ResumeWith;
  // Bytes set aside in a job for its completion: the caller's handler, its
  // loop, and the room in which the post is built.
  static constexpr std::size_t kResumeSize = 128;

  WritePath* path_ = nullptr;  // while queued
  WriteJob* next_ = nullptr;
  std::uint64_t ticket_ = 0;  // arrival order in the queue
  ResumePtr resume_;
  std::exception_ptr failure_;  // an exception the operation let escape
  alignas(std::max_align_t) std::byte resume_room_[kResumeSize];
};

class WritePath : private AsyncRwLock::Parked {
 public:
  using Clock = std::chrono::steady_clock;
  // A hold ends after kBatchTime; the count only backs that up. Ending holds
  // by a small count costs throughput: each hand-over wakes another loop and
  // lets the lock go, and at 64 writers a hold of 64 writes lasts well under
  // kBatchTime.
  static constexpr std::size_t kBatchLimit = 1024;
  static constexpr std::chrono::microseconds kBatchTime{2000};

  // A hold lasts at most `batch_time`: tests that must not see one end by
  // time give a long one.
  explicit WritePath(AsyncRwLock& lock, std::chrono::microseconds batch_time = kBatchTime)
      : lock_(lock), batch_time_(batch_time) {}
  ~WritePath();
  WritePath(const WritePath&) = delete;
  WritePath& operator=(const WritePath&) = delete;

  // What owns the lock and the path (the service that holds them): a task
  // that runs the queue after its caller has gone on keeps it alive. Set
  // once, before the first write; a write's own caller keeps it meanwhile.
  void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  // Runs the job under the write lock, as described above, and completes on
  // the caller's executor once it has run. The caller runs on a loop (an
  // io_context's own executor); on any other, a write that has to queue
  // throws std::invalid_argument. An exception the job let escape is
  // rethrown here.
  asio::awaitable<void> run(WriteJob& job);

 private:
  friend class WriteJob;

  // Queues the job, at the end or, with a `ticket` taken earlier, in its
  // place among the queued ones. Completes with false once the job has run,
  // or with true when this caller is to run the queue itself (nobody was
  // running it, or the one who did handed it over), its own job first.
  // `loop` is the caller's, where its completion is posted.
  asio::awaitable<bool> enqueue(WriteJob& job, const TrackedLoopExecutor& loop,
                                std::optional<std::uint64_t> ticket);
  // Releases the lock when no job is queued; false when one is. Only the
  // combining caller takes jobs off the queue.
  bool release_if_idle(AsyncRwLock::WriteGuard& guard) KELVARN_EXCLUDES(m_);
  // A hold of the write lock on the queue's behalf: since when, and how many
  // queued jobs it has run.
  struct Hold {
    AsyncRwLock::WriteGuard guard;
    Clock::time_point since;
    std::size_t ran = 0;
  };
  // Takes out the hold that waits for its task, if any; `waited_for` tells
  // whether someone has queued for the lock since it was left (they are
  // owed the lock).
  std::optional<Hold> take_waiting_hold(bool& waited_for) KELVARN_REQUIRES(m_);
  // Someone queued for the lock while the hold waited for its task: lets it
  // go and hands the queue over.
  void someone_waits() override KELVARN_EXCLUDES(m_);
  // Runs, with `hold`, the queued jobs whose tickets are below `below`, in
  // order, until none is left or the hold is over (false).
  asio::awaitable<bool> run_queued(Hold& hold, std::uint64_t below);
  // Takes the first job off the queue when its ticket is below `below`, and
  // makes it leave its loop's registry; nothing when there is none.
  WriteJob* pop_before(std::uint64_t below) KELVARN_EXCLUDES(m_);
  // With the caller's own job run under `hold`: releases the lock, and when
  // jobs are queued hands them over if the hold is over, or else leaves them
  // to a task of its own on `executor` (and to any writer that arrives
  // before the task starts).
  void after_own_job(Hold hold, const asio::any_io_executor& executor);
  // Runs queued jobs, with the hold that waits for this task or else with
  // the lock taken anew (also when someone queued for the lock meanwhile),
  // until none is left or the hold is over; then releases the lock (and when
  // the hold is over hands the queue over).
  asio::awaitable<void> combine(std::shared_ptr<void> keep_alive, bool take_lock);
  // Whether the hold is over.
  bool hold_over(const Hold& hold) const;
  // Takes the first job off the queue, which is not empty. The job is still
  // registered with its loop (see parked_wait.hpp): the caller makes it leave,
  // with the mutex released, before running it or posting its completion.
  WriteJob* pop_locked() KELVARN_REQUIRES(m_);
  // Takes a queued job back unrun and destroys its caller's handler.
  void abandon(WriteJob& job);
  // Makes the oldest queued caller the one that runs the queue, or, with none
  // queued, leaves nobody running it. The lock is not held.
  void hand_over() KELVARN_EXCLUDES(m_);

  AsyncRwLock& lock_;
  const std::chrono::microseconds batch_time_;
  std::weak_ptr<void> owner_;
  Mutex m_;
  // True while a caller holds, or waits for, the write lock on the queue's
  // behalf. Whenever the queue holds a job, this is true.
  bool combining_ KELVARN_GUARDED_BY(m_) = false;
  // The hold kept for the task that runs the queue, until it or an arriving
  // writer takes it.
  std::optional<Hold> waiting_hold_ KELVARN_GUARDED_BY(m_);
  WriteJob* head_ KELVARN_GUARDED_BY(m_) = nullptr;
  WriteJob* tail_ KELVARN_GUARDED_BY(m_) = nullptr;
  std::uint64_t next_ticket_ KELVARN_GUARDED_BY(m_) = 0;
};

}  // namespace kelvarn::core
