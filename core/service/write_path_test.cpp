// The write path: an uncontended write runs in place, queued writes are run
// by the holder in order and answered on their callers' loops, a failing
// write fails alone, readers get their turn between batches, and a cancelled
// caller's write still runs.

#include "core/service/write_path.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/runtime/first_of.hpp"
#include "testing/support/loop.hpp"

namespace kelvarn::core {
namespace {

using namespace std::chrono_literals;

// A hold that does not end by time, however long the machine keeps a test's
// thread from running: for tests of what a hold does before it ends.
constexpr std::chrono::microseconds kLongHold = std::chrono::hours(1);

// A job that runs a function; the function may suspend.
class FnJob final : public WriteJob {
 public:
  explicit FnJob(std::function<asio::awaitable<void>()> fn) : fn_(std::move(fn)) {}
  asio::awaitable<void> run() override { co_await fn_(); }

 private:
  std::function<asio::awaitable<void>()> fn_;
};

asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// A write whose job counts itself in `ran`.
asio::awaitable<void> counted_write(WritePath& path, int& ran) {
  FnJob job([&ran]() -> asio::awaitable<void> {
    ++ran;
    co_return;
  });
  co_await path.run(job);
}
void spawn_counted_write(asio::io_context& ctx, WritePath& path, int& ran) {
  asio::co_spawn(ctx, counted_write(path, ran), asio::detached);
}

TEST(WritePath, UncontendedWriteRunsInPlace) {
  asio::io_context ctx;
  AsyncRwLock lock;
  WritePath path(lock);
  bool other_work_ran = false;
  bool ran = false;
  bool saw_other_work = true;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        asio::post(ctx, [&] { other_work_ran = true; });
        FnJob job([&]() -> asio::awaitable<void> {
          ran = true;
          saw_other_work = other_work_ran;
          EXPECT_FALSE(lock.try_read());  // the write lock is held
          co_return;
        });
        co_await path.run(job);
      },
      asio::detached);
  ctx.run();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(saw_other_work);  // nothing was posted between call and run
  EXPECT_TRUE(lock.try_write());
}

TEST(WritePath, ManyLoopsWriteInOrderEachAnsweredOnItsOwnLoop) {
  constexpr int kLoops = 4;
  constexpr int kCallersPerLoop = 6;
  constexpr int kWritesPerCaller = 40;
  constexpr int kCallers = kLoops * kCallersPerLoop;
  AsyncRwLock lock;
  WritePath path(lock);

  // Written only under the write lock.
  std::vector<std::vector<int>> seen(kCallers);
  int total = 0;
  std::atomic<int> failures_caught{0};
  std::atomic<int> answered_elsewhere{0};

  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int l = 0; l < kLoops; ++l) loops.push_back(std::make_unique<asio::io_context>(1));
  for (int l = 0; l < kLoops; ++l) {
    for (int c = 0; c < kCallersPerLoop; ++c) {
      const int caller = l * kCallersPerLoop + c;
      asio::io_context& loop = *loops[l];
      asio::co_spawn(
          loop,
          [&, caller]() -> asio::awaitable<void> {
            for (int k = 0; k < kWritesPerCaller; ++k) {
              const bool fails = caller == 5 && k == 7;
              FnJob job([&, caller, k, fails]() -> asio::awaitable<void> {
                seen[caller].push_back(k);
                ++total;
                if (k % 3 == 0) co_await yield_once();  // hold the lock across a suspension
                if (fails) throw std::runtime_error("refused");
              });
              try {
                co_await path.run(job);
              } catch (const std::runtime_error&) {
                ++failures_caught;
              }
              if (!loop.get_executor().running_in_this_thread()) ++answered_elsewhere;
            }
          },
          asio::detached);
    }
  }
  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
  for (auto& t : threads) t.join();

  EXPECT_EQ(total, kCallers * kWritesPerCaller);
  EXPECT_EQ(failures_caught.load(), 1);
  EXPECT_EQ(answered_elsewhere.load(), 0);
  for (int c = 0; c < kCallers; ++c) {
    ASSERT_EQ(seen[c].size(), std::size_t{kWritesPerCaller}) << "caller " << c;
    for (int k = 0; k < kWritesPerCaller; ++k) EXPECT_EQ(seen[c][k], k);
  }
  EXPECT_TRUE(lock.try_write());
}

TEST(WritePath, ReadersGetInBetweenBatchesAndCancelledCallersStillWrite) {
  asio::io_context ctx;
  AsyncRwLock lock;
  WritePath path(lock);
  asio::steady_timer gate(ctx, asio::steady_timer::time_point::max());
  constexpr int kQueued = static_cast<int>(WritePath::kBatchLimit) * 2;
  int ran = 0;
  int ran_before_reader = -1;
  bool cancelled_caller_done = false;

  // The first write holds the lock until the gate opens.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        FnJob job([&]() -> asio::awaitable<void> {
          co_await gate.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
          ++ran;
        });
        co_await path.run(job);
      },
      asio::detached);
  // A caller that gives up while queued: its write runs all the same.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        FnJob job([&]() -> asio::awaitable<void> {
          ++ran;
          co_return;
        });
        auto timeout = sleep_until(std::chrono::steady_clock::now() + 1ms);
        co_await first_of(path.run(job), std::move(timeout));
        cancelled_caller_done = true;
      },
      asio::detached);
  for (int k = 0; k < kQueued; ++k) spawn_counted_write(ctx, path, ran);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto g = co_await lock.read();
        ran_before_reader = ran;
      },
      asio::detached);
  // Let everyone queue and the time-out fire, then open the gate.
  asio::steady_timer later(ctx, 20ms);
  later.async_wait([&](std::error_code) { gate.cancel(); });
  ctx.run();

  EXPECT_EQ(ran, kQueued + 2);
  EXPECT_TRUE(cancelled_caller_done);
  // The reader got in after one batch, not after every queued write.
  EXPECT_GT(ran_before_reader, 0);
  EXPECT_LT(ran_before_reader, kQueued + 2);
  EXPECT_TRUE(lock.try_write());
}

TEST(WritePath, WhoeverRunsTheQueueHandsItOnAfterABatch) {
  // A write holds the lock while writers on three other loops queue behind
  // it and keep queueing; once its own job is done it gets its answer, and
  // its loop runs the queue for one batch at most: then it hands the queue on.
  constexpr int kLoops = 3;
  constexpr int kCallersPerLoop = 4;
  constexpr int kWriters = kLoops * kCallersPerLoop;
  constexpr int kMaxWrites = 2000;  // per writer: a bound if the answer never came
  AsyncRwLock lock;
  WritePath path(lock);
  std::atomic<bool> holding{false};
  std::atomic<bool> answered{false};
  std::atomic<int> writing{0};
  int ran_by_holder = 0;  // only its own loop's thread counts it

  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int l = 0; l <= kLoops; ++l) loops.push_back(std::make_unique<asio::io_context>(1));
  asio::io_context& holder = *loops[kLoops];
  for (int l = 0; l < kLoops; ++l) {
    for (int c = 0; c < kCallersPerLoop; ++c) {
      asio::co_spawn(
          *loops[l],
          [&]() -> asio::awaitable<void> {
            while (!holding) co_await yield_once();
            ++writing;
            for (int k = 0; k < kMaxWrites && !answered; ++k) {
              FnJob job([&]() -> asio::awaitable<void> {
                // Long enough that callers queue again before the queue drains.
                const auto until = std::chrono::steady_clock::now() + 20us;
                while (std::chrono::steady_clock::now() < until) {
                }
                if (holder.get_executor().running_in_this_thread()) ++ran_by_holder;
                co_return;
              });
              co_await path.run(job);
            }
          },
          asio::detached);
    }
  }
  asio::co_spawn(
      holder,
      [&]() -> asio::awaitable<void> {
        FnJob job([&]() -> asio::awaitable<void> {
          holding = true;
          while (writing < kWriters) co_await yield_once();
          for (int k = 0; k < 50; ++k) co_await yield_once();
        });
        co_await path.run(job);
        answered = true;
      },
      asio::detached);
  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
  for (auto& t : threads) t.join();

  ASSERT_TRUE(answered);
  EXPECT_LE(ran_by_holder, static_cast<int>(WritePath::kBatchLimit));
  EXPECT_TRUE(lock.try_write());
}

// A run of quick writes ends its hold by time, long before the count bound:
// a reader that asks for the lock while the queue runs gets in before the
// last of 400 writes of about 50 us each.
TEST(WritePath, ARunOfQuickWritesEndsItsHoldByTime) {
  constexpr int kWrites = 400;
  static_assert(WritePath::kBatchLimit > kWrites);
  asio::io_context ctx;
  AsyncRwLock lock;
  WritePath path(lock);
  std::vector<std::string> events;
  int queued = 0;
  const auto spin = [] {
    const auto until = std::chrono::steady_clock::now() + 50us;
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  auto reader = [&]() -> asio::awaitable<void> {
    auto guard = co_await lock.read();
    events.push_back("reader");
  };
  // The first write holds the lock until the others have queued.
  auto holder = [&]() -> asio::awaitable<void> {
    FnJob job([&]() -> asio::awaitable<void> {
      while (queued < kWrites) co_await yield_once();
    });
    co_await path.run(job);
  };
  auto writer = [&](int k) -> asio::awaitable<void> {
    FnJob job([&, k]() -> asio::awaitable<void> {
      if (k == 1) asio::co_spawn(ctx, reader(), asio::detached);
      spin();
      events.push_back("w" + std::to_string(k));
      co_return;
    });
    ++queued;
    co_await path.run(job);
  };
  asio::co_spawn(ctx, holder(), asio::detached);
  for (int k = 0; k < kWrites; ++k) asio::co_spawn(ctx, writer(k), asio::detached);
  ctx.run();

  const auto at = [&](const std::string& e) {
    return std::find(events.begin(), events.end(), e) - events.begin();
  };
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kWrites) + 1);
  EXPECT_LT(at("w1"), at("reader"));
  EXPECT_LT(at("reader"), at("w" + std::to_string(kWrites - 1)));
  EXPECT_TRUE(lock.try_write());
}

// Writes that wait on a peer under the lock (a signing call) end the hold
// each time: the holder answers its own caller at once, and a reader that
// queued behind the writes gets in after the first of them, not after all.
TEST(WritePath, AWriteThatWaitedOnAPeerEndsTheHold) {
  asio::io_context ctx;
  AsyncRwLock lock;
  WritePath path(lock);
  std::vector<std::string> events;
  auto peer_wait = [&]() -> asio::awaitable<void> {
    asio::steady_timer peer(co_await asio::this_coro::executor, 10ms);
    co_await peer.async_wait(asio::use_awaitable);
  };
  auto writer = [&](std::string name) -> asio::awaitable<void> {
    FnJob job([&, name]() -> asio::awaitable<void> {
      events.push_back(name + " ran");
      co_await peer_wait();
    });
    co_await path.run(job);
    events.push_back(name + " answered");
  };
  // Started in this order: the holder waits on its peer, the lock held, by
  // the time the others start, since no timer completes before every task
  // already posted has run.
  asio::co_spawn(ctx, writer("holder"), asio::detached);
  for (const char* name : {"w1", "w2", "w3"}) asio::co_spawn(ctx, writer(name), asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.read();
        events.push_back("reader");
      },
      asio::detached);
  ctx.run();

  const auto at = [&](const std::string& e) {
    return std::find(events.begin(), events.end(), e) - events.begin();
  };
  ASSERT_EQ(events.size(), 9u);
  EXPECT_LT(at("holder answered"), at("w1 ran"));
  EXPECT_LT(at("reader"), at("w2 ran"));
  EXPECT_LT(at("w1 ran"), at("w2 ran"));
  EXPECT_LT(at("w2 ran"), at("w3 ran"));
  EXPECT_TRUE(lock.try_write());
}

// Once its own write is done, the holder lets the lock go to whoever waits
// for it before its loop gets round to the queued writes: a reader waiting
// meanwhile gets in first, and the queued writes still all run.
TEST(WritePath, AReaderWaitingMeanwhileGetsInBeforeTheQueue) {
  asio::io_context ctx;
  AsyncRwLock lock;
  WritePath path(lock);
  int ran = 0;
  int ran_before_reader = -1;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        FnJob job([&]() -> asio::awaitable<void> {
          for (int k = 0; k < 3; ++k) co_await yield_once();
        });
        co_await path.run(job);
      },
      asio::detached);
  for (int i = 0; i < 3; ++i) spawn_counted_write(ctx, path, ran);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.read();
        ran_before_reader = ran;
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(ran_before_reader, 0);
  EXPECT_EQ(ran, 3);
  EXPECT_TRUE(lock.try_write());
}

// A quick write's holder is answered before it runs the writes queued behind
// it: its answer does not wait for theirs.
TEST(WritePath, TheHolderIsAnsweredBeforeTheQueueRuns) {
  asio::io_context ctx;
  AsyncRwLock lock;
  WritePath path(lock);
  int ran = 0;
  int ran_before_answer = -1;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        FnJob job([&]() -> asio::awaitable<void> { co_await yield_once(); });
        co_await path.run(job);
        ran_before_answer = ran;
      },
      asio::detached);
  for (int i = 0; i < 3; ++i) spawn_counted_write(ctx, path, ran);
  ctx.run();
  EXPECT_EQ(ran_before_answer, 0);
  EXPECT_EQ(ran, 3);
}

// A write that arrives while the hold waits for the holder's loop to run the
// queue takes the hold over: it runs the writes queued before it, in order,
// then its own, in place, before anything else on the loop (the task left to
// run the queue included).
TEST(WritePath, AWriteArrivingWhileTheHoldWaitsRunsTheQueueInPlace) {
  asio::io_context ctx;
  AsyncRwLock lock;
  WritePath path(lock, kLongHold);
  std::vector<int> order;
  bool saw_other_work = false;
  bool second_answered = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        FnJob first([&]() -> asio::awaitable<void> {
          co_await yield_once();  // the other writes queue meanwhile
          order.push_back(0);
        });
        co_await path.run(first);
        asio::post(ctx, [&] { saw_other_work = true; });
        FnJob second([&]() -> asio::awaitable<void> {
          order.push_back(4);
          co_return;
        });
        co_await path.run(second);
        EXPECT_FALSE(saw_other_work);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
        second_answered = true;
      },
      asio::detached);
  for (int i = 1; i <= 3; ++i) {
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          FnJob job([&, i]() -> asio::awaitable<void> {
            order.push_back(i);
            co_return;
          });
          co_await path.run(job);
        },
        asio::detached);
  }
  ctx.run();
  EXPECT_TRUE(second_answered);
  EXPECT_TRUE(lock.try_write());
}

// The hold left for the holder's loop to run the queue, while the holder's
// caller keeps that loop busy (making a large answer, say), goes as soon as
// someone finds it over or waits for the lock: a reader on another loop gets
// in, and a writer on another loop that finds the hold over runs the queued
// writes and its own, both while the holder's loop is still busy.
TEST(WritePath, AHoldLeftForABusyLoopGoesWhenFoundOverOrWaitedFor) {
  for (const bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "a writer finds the hold over" : "a reader waits for the lock");
    AsyncRwLock lock;
    // The writer's case lets the hold run out while the holder's loop is
    // busy, and not before, however slowly the machine runs the test.
    constexpr std::chrono::microseconds kHold = 250ms;
    WritePath path(lock, writer ? kHold : kLongHold);
    testing::LoopThread other;
    asio::io_context ctx;
    int ran = 0;  // written under the write lock only
    std::promise<void> other_in;
    bool in_while_busy = false;
    auto other_read = [&]() -> asio::awaitable<void> {
      auto guard = co_await lock.read();
      other_in.set_value();
    };
    auto other_write = [&]() -> asio::awaitable<void> {
      co_await counted_write(path, ran);
      other_in.set_value();
    };
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          FnJob job([&]() -> asio::awaitable<void> { co_await yield_once(); });
          co_await path.run(job);
          // The writes queued meanwhile wait for this loop, which stays busy
          // until the other loop gets in (or for long).
          if (writer) std::this_thread::sleep_for(2 * kHold);
          if (writer) {
            asio::co_spawn(other.ctx(), other_write(), asio::detached);
          } else {
            asio::co_spawn(other.ctx(), other_read(), asio::detached);
          }
          in_while_busy = other_in.get_future().wait_for(10s) == std::future_status::ready;
        },
        asio::detached);
    for (int i = 0; i < 3; ++i) spawn_counted_write(ctx, path, ran);
    ctx.run();
    other.join();
    EXPECT_TRUE(in_while_busy);
    EXPECT_EQ(ran, writer ? 4 : 3);
    EXPECT_TRUE(lock.try_write());
  }
}

// At shutdown a loop goes away while a write waits on a peer that never
// answers: the writes queued behind it are taken back unrun, and every
// caller's coroutine is destroyed, whether the waiting write is the holder's
// own or one it runs for another caller.
TEST(WritePath, WritesLeftWhenTheirLoopGoesAwayAreReclaimed) {
  struct Sentinel {
    explicit Sentinel(int& n) : destroyed(&n) {}
    ~Sentinel() { ++*destroyed; }
    int* destroyed;
  };
  for (const int hanging : {0, 1}) {
    SCOPED_TRACE(hanging == 0 ? "the holder's own write hangs" : "a queued write hangs");
    AsyncRwLock lock;
    WritePath path(lock);
    int destroyed = 0;
    int ran = 0;
    {
      asio::io_context gone;
      for (int i = 0; i < 4; ++i) {
        asio::co_spawn(
            gone,
            [&, i]() -> asio::awaitable<void> {
              Sentinel sentinel(destroyed);
              FnJob job([&, i]() -> asio::awaitable<void> {
                ++ran;
                // The holder lets the others queue before it is done.
                if (i == 0) {
                  for (int k = 0; k < 3; ++k) co_await yield_once();
                }
                if (i != hanging) co_return;
                asio::steady_timer never(co_await asio::this_coro::executor,
                                         std::chrono::steady_clock::time_point::max());
                co_await never.async_wait(asio::use_awaitable);
              });
              co_await path.run(job);
            },
            asio::detached);
      }
      gone.poll();
      EXPECT_EQ(ran, hanging + 1);
    }
    EXPECT_EQ(destroyed, 4);
    EXPECT_EQ(ran, hanging + 1);
    EXPECT_TRUE(lock.try_write());
  }
}

// A queued write run by a holder on another loop is answered by a post to
// its caller's loop; when that loop goes away with the post unrun, the
// caller's coroutine goes with it.
TEST(WritePath, AnAnswerPostedToALoopThatGoesAwayEndsItsCaller) {
  AsyncRwLock lock;
  WritePath path(lock, kLongHold);
  asio::io_context holder;
  asio::steady_timer go_on(holder, asio::steady_timer::time_point::max());
  asio::co_spawn(
      holder,
      [&]() -> asio::awaitable<void> {
        FnJob job([&]() -> asio::awaitable<void> {
          co_await go_on.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        });
        co_await path.run(job);
      },
      asio::detached);
  holder.poll();
  int ended = 0;
  bool ran = false;
  bool answered = false;
  {
    asio::io_context gone;
    asio::co_spawn(
        gone,
        [&]() -> asio::awaitable<void> {
          struct Ends {
            int& n;
            ~Ends() { ++n; }
          } ends{ended};
          FnJob job([&]() -> asio::awaitable<void> {
            ran = true;
            co_return;
          });
          co_await path.run(job);
          answered = true;
        },
        asio::detached);
    gone.poll();
    go_on.cancel();
    holder.run();
    EXPECT_TRUE(ran);
    EXPECT_EQ(ended, 0);
  }
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(answered);
  EXPECT_TRUE(lock.try_write());
}

}  // namespace
}  // namespace kelvarn::core
