// The semaphore: permits in arrival order, waiters that give up (cancelled or
// timed out) leaving the permit to the next, grants racing cancellations, and
// waiters on other loops.

#include "core/runtime/async_semaphore.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <latch>
#include <optional>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/runtime/deadline.hpp"
#include "testing/support/loop.hpp"

namespace kelvarn::core {
namespace {

using namespace std::chrono_literals;
using testing::LoopThread;
using testing::outcome_of;
using testing::sleep_for;

// Takes a permit, logs "+name", lets the loop run what is ready, logs "-name"
// and gives the permit back.
asio::awaitable<void> visit(AsyncSemaphore& sem, std::string& log, char name) {
  // The permit lives until the coroutine ends, so it is given back just after "-name" is logged.
  auto permit = co_await sem.acquire();
  log += {'+', name};
  // Yielding once lets other ready handlers run while the permit is held; with two permits this
  // interleaves as "+0+1-0-1" rather than "+0-0+1-1".
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  log += {'-', name};
}

struct QueueCase {
  const char* what;
  std::size_t permits;  // all held while the waiters queue
  std::size_t waiters;
  std::optional<std::size_t> gives_up;  // the waiter whose wait is cancelled
  std::string expected;  // "+i"/"-i": waiter i gets in/leaves; "|": the holders release
};

TEST(AsyncSemaphore, PermitsGoToWaitersInArrivalOrder) {
  const QueueCase cases[] = {
      {"one permit goes round", 1, 3, std::nullopt, "|+0-0+1-1+2-2"},
      {"two permits serve two at a time", 2, 4, std::nullopt, "|+0+1-0-1+2+3-2-3"},
      {"the oldest gives up", 1, 3, 0, "|+1-1+2-2"},
      {"a middle one gives up", 1, 3, 1, "|+0-0+2-2"},
      {"the newest gives up", 2, 3, 2, "|+0+1-0-1"},
      {"the only one gives up", 1, 1, 0, "|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context ctx;
    AsyncSemaphore sem(c.permits);
    std::vector<AsyncSemaphore::Permit> holders;
    // Each holder takes its permit at once through the fast path, and run() drains them, so every
    // permit is held before any waiter queues.
    for (std::size_t i = 0; i < c.permits; ++i) {
      asio::co_spawn(
          ctx, [&]() -> asio::awaitable<void> { holders.push_back(co_await sem.acquire()); },
          asio::detached);
    }
    ctx.run();
    ASSERT_EQ(sem.available(), 0u);

    asio::cancellation_signal give_up;
    std::string log;
    std::vector<std::string> outcomes(c.waiters);
    for (std::size_t i = 0; i < c.waiters; ++i) {
      auto task = visit(sem, log, static_cast<char>('0' + i));
      auto done = [&outcomes, i](std::exception_ptr e) { outcomes[i] = outcome_of(e); };
      // Comparing the optional with i is false for every i when nobody gives up, so then no waiter
      // gets the cancellation slot.
      if (c.gives_up == i) {
        asio::co_spawn(ctx, std::move(task), asio::bind_cancellation_slot(give_up.slot(), done));
      } else {
        asio::co_spawn(ctx, std::move(task), done);
      }
    }
    ctx.restart();
    // poll runs each waiter up to its queued wait without blocking; none can get in while the
    // holders keep all permits.
    ctx.poll();
    // Terminal cancellation reaches only the waiter bound to give_up; when nobody gives up, no
    // handler is connected and the emit does nothing.
    give_up.emit(asio::cancellation_type::terminal);
    ctx.restart();
    // The cancelled waiter finishes here with "aborted" before any permit is released.
    ctx.poll();
    log += '|';
    // Destroying the holders gives their permits back, each going to the oldest waiter still
    // queued.
    holders.clear();
    // A permit given back while others wait is theirs, not the next to ask.
    const bool others_wait = c.waiters > (c.gives_up ? 1u : 0u);
    // A permit taken here is a temporary, given back at the end of the statement, so the count is
    // unchanged for the checks below.
    EXPECT_EQ(sem.try_acquire().owns(), !others_wait);
    ctx.restart();
    // run, not poll: it continues until every waiter has entered, yielded and left.
    ctx.run();
    EXPECT_EQ(log, c.expected);
    for (std::size_t i = 0; i < c.waiters; ++i) {
      EXPECT_EQ(outcomes[i], c.gives_up == i ? "aborted" : "done") << "waiter " << i;
    }
    // Every permit is back once all visits end, whether served or cancelled.
    EXPECT_EQ(sem.available(), c.permits);
  }
}

TEST(AsyncSemaphore, AWaiterThatTimesOutLeavesThePermitToTheNext) {
  asio::io_context ctx;
  AsyncSemaphore sem(1);
  std::optional<AsyncSemaphore::Permit> holder;
  // The outer optional shows the timed acquire returned; the inner one is empty when the deadline
  // came first.
  std::optional<std::optional<AsyncSemaphore::Permit>> timed;
  bool next_got_in = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        holder = co_await sem.acquire();
        // The second coroutine queues at 1ms, so when this waiter gives up at 5ms the queue still
        // holds the next waiter.
        timed = co_await before_deadline(std::chrono::steady_clock::now() + 5ms, sem.acquire());
        // The next waiter queued behind the one that timed out.
        holder.reset();
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        auto p = co_await sem.acquire();
        next_got_in = true;
      },
      asio::detached);
  ctx.run();
  ASSERT_TRUE(timed);
  EXPECT_FALSE(*timed);
  EXPECT_TRUE(next_got_in);
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, AGrantMadeBeforeTheCancellationStands) {
  asio::io_context ctx;
  AsyncSemaphore sem(1);
  std::optional<AsyncSemaphore::Permit> holder;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { holder = co_await sem.acquire(); }, asio::detached);
  ctx.run();
  asio::cancellation_signal give_up;
  bool got_in = false;
  std::string outcome;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto p = co_await sem.acquire();
        got_in = true;
      },
      asio::bind_cancellation_slot(give_up.slot(),
                                   [&](std::exception_ptr e) { outcome = outcome_of(e); }));
  ctx.restart();
  ctx.poll();
  holder.reset();  // grants the waiter; its completion is posted, not run
  // Cancelling after the grant must not undo it: the waiter still gets in and ends "done".
  give_up.emit(asio::cancellation_type::terminal);
  ctx.run();
  EXPECT_TRUE(got_in);
  EXPECT_EQ(outcome, "done");
  EXPECT_EQ(sem.available(), 1u);
}

// Tasks on several loops share two permits; no more than two are ever inside,
// and every permit comes back.
TEST(AsyncSemaphore, WaitersOnManyLoopsNeverExceedThePermits) {
  constexpr std::size_t kPermits = 2;
  constexpr int kLoops = 3;
  constexpr int kTasksPerLoop = 20;
  constexpr int kRounds = 20;
  AsyncSemaphore sem(kPermits);
  std::array<LoopThread, kLoops> loops;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> entries{0};
  std::latch done(kLoops * kTasksPerLoop);
  for (auto& loop : loops) {
    for (int t = 0; t < kTasksPerLoop; ++t) {
      asio::co_spawn(
          loop.ctx(),
          [&]() -> asio::awaitable<void> {
            for (int r = 0; r < kRounds; ++r) {
              auto p = co_await sem.acquire();
              int now = inside.fetch_add(1) + 1;
              int most = most_inside.load();
              // compare_exchange_weak reloads most on failure, so the loop retries until most
              // already covers now.
              while (now > most && !most_inside.compare_exchange_weak(most, now)) {
              }
              entries.fetch_add(1);
              // Holding the permit across a yield lets tasks on the same loop contend while it is
              // held.
              co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
              inside.fetch_sub(1);
            }
          },
          [&](std::exception_ptr e) {
            EXPECT_EQ(outcome_of(e), "done");
            done.count_down();
          });
    }
  }
  done.wait();
  for (auto& loop : loops) loop.join();
  EXPECT_LE(most_inside.load(), static_cast<int>(kPermits));
  // 3 loops x 20 tasks x 20 rounds = 1200 entries: no acquire was lost.
  EXPECT_EQ(entries.load(), kLoops * kTasksPerLoop * kRounds);
  EXPECT_EQ(sem.available(), kPermits);
}

}  // namespace
}  // namespace kelvarn::core
