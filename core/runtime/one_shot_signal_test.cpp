// The one-shot signal: set before or during a wait, waits that are cancelled
// (or cancelled after the signal was set), and waiters on other loops.

#include "core/runtime/one_shot_signal.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <latch>
#include <optional>
#include <string>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/runtime/deadline.hpp"
#include "testing/support/loop.hpp"

namespace kelvarn::core {
namespace {

using namespace std::chrono_literals;
using testing::LoopThread;
using testing::outcome_of;

struct WaitCase {
  const char* what;
  std::string steps;  // 'S': set before the wait starts; then while it waits,
                      // 's': set, 'c': cancel the wait
  bool expected;
};

TEST(OneShotSignal, AWaitSeesTheSignalUnlessCancelledFirst) {
  const WaitCase cases[] = {
      {"set before the wait", "S", true},
      {"set while waiting", "s", true},
      {"cancelled while waiting", "c", false},
      {"set, then cancelled before the waiter resumes", "sc", true},
      {"cancelled, then set before the waiter resumes", "cs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context ctx;
    OneShotSignal signal;
    asio::cancellation_signal cancel;
    std::optional<bool> result;
    std::string outcome;
    for (char step : c.steps) {
      // 'S' steps run before the coroutine is spawned, so wait() finds the flag set and returns
      // true without queueing.
      if (step == 'S') signal.set();
    }
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { result = co_await signal.wait(); },
        asio::bind_cancellation_slot(cancel.slot(),
                                     [&](std::exception_ptr e) { outcome = outcome_of(e); }));
    // Runs the coroutine until it suspends in the queue, so the later steps happen while it waits
    // (or after it has finished, for 'S').
    ctx.poll();
    // Steps apply in order with no loop running: in "sc" the grant unlinks the waiter, so the
    // cancel finds it unqueued and is ignored; in "cs" the cancel unlinks it first and the set
    // grants no one.
    for (char step : c.steps) {
      if (step == 's') signal.set();
      if (step == 'c') cancel.emit(asio::cancellation_type::terminal);
    }
    // poll() may have left the context stopped, and run() would return at once without restart().
    ctx.restart();
    ctx.run();
    // Every case must end without an exception, because wait() turns cancellation into false.
    EXPECT_EQ(outcome, "done");
    EXPECT_EQ(result, c.expected);
  }
}

TEST(OneShotSignal, AWaitPastItsDeadlineEndsAndALaterWaitSeesTheSignal) {
  asio::io_context ctx;
  OneShotSignal signal;
  std::optional<std::optional<bool>> timed;
  std::optional<bool> later;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        // The signal is still unset when the 2 ms deadline passes, so the inner result is expected
        // to be empty.
        timed = co_await before_deadline(std::chrono::steady_clock::now() + 2ms, signal.wait());
        signal.set();
        // A fresh wait on the same signal still works after the timed-out one and sees the flag.
        later = co_await signal.wait();
      },
      asio::detached);
  ctx.run();
  ASSERT_TRUE(timed);
  EXPECT_FALSE(*timed);
  EXPECT_EQ(later, true);
}

// Waiters on three loops, woken by one set() on the test's thread.
TEST(OneShotSignal, OneSetWakesWaitersOnEveryLoop) {
  constexpr int kLoops = 3;
  constexpr int kWaitersPerLoop = 4;
  OneShotSignal signal;
  std::array<LoopThread, kLoops> loops;
  std::atomic<int> woken{0};
  // Both latches start at 12 (3 loops × 4 waiters): asking counts coroutines that have started,
  // and done counts finished handlers.
  std::latch asking(kLoops * kWaitersPerLoop);
  std::latch done(kLoops * kWaitersPerLoop);
  for (auto& loop : loops) {
    for (int k = 0; k < kWaitersPerLoop; ++k) {
      asio::co_spawn(
          loop.ctx(),
          [&]() -> asio::awaitable<void> {
            asking.count_down();
            if (co_await signal.wait()) woken.fetch_add(1);
          },
          [&](std::exception_ptr e) {
            EXPECT_EQ(outcome_of(e), "done");
            done.count_down();
          });
    }
  }
  asking.wait();
  for (auto& loop : loops) loop.sync();
  // No waiter may resume before set().
  EXPECT_EQ(woken.load(), 0);
  signal.set();
  done.wait();
  // One set() on this thread must resume all 12 waiters, each with true.
  EXPECT_EQ(woken.load(), kLoops * kWaitersPerLoop);
  EXPECT_TRUE(signal.is_set());
}

}  // namespace
}  // namespace kelvarn::core
