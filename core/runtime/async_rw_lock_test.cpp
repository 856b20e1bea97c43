// The service and store lock: sharing, exclusion, arrival order, waiters that
// give up, grants racing cancellations, and waiters on other loops.

#include "core/runtime/async_rw_lock.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/runtime/first_of.hpp"
#include "testing/support/loop.hpp"

namespace kelvarn::core {
namespace {

using namespace std::chrono_literals;
using testing::LoopThread;
using testing::outcome_of;
using testing::sleep_for;

// Takes the lock in `mode` ('r' or 'w'), logs "+name", lets the loop run what
// is ready, logs "-name" and releases.
asio::awaitable<void> visit(AsyncRwLock& lock, char mode, std::string& log, char name) {
  AsyncRwLock::ReadGuard r;
  AsyncRwLock::WriteGuard w;
  if (mode == 'w') {
    w = co_await lock.write();
  } else {
    r = co_await lock.read();
  }
  log += {'+', name};
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  log += {'-', name};
}

TEST(AsyncRwLock, WaitingWriterHoldsBackLaterReaders) {
  asio::io_context ctx;
  AsyncRwLock lock;
  std::string order;
  auto first = lock.try_read();
  ASSERT_TRUE(first);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto g = co_await lock.write();
        order += 'W';
        co_await sleep_for(5ms);
        order += 'w';
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await sleep_for(1ms);  // arrives after the writer
        auto g = co_await lock.read();
        order += 'R';
      },
      asio::detached);
  ctx.run_for(20ms);
  EXPECT_EQ(order, "");  // the first reader still holds the lock
  EXPECT_FALSE(lock.try_read());
  first->release();
  ctx.restart();
  ctx.run();
  EXPECT_EQ(order, "WwR");
}

TEST(AsyncRwLock, ReadersShareWritersExclude) {
  AsyncRwLock lock;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  EXPECT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write());
  r1->release();
  r2->release();
  auto w = lock.try_write();
  ASSERT_TRUE(w);
  EXPECT_FALSE(lock.try_read());
  EXPECT_FALSE(lock.try_write());
}

TEST(AsyncRwLock, AWriterThatGivesUpLetsTheReadersBehindItIn) {
  asio::io_context ctx;
  AsyncRwLock lock;
  auto holder = lock.try_read();
  bool writer_timed_out = false;
  bool reader_got_in = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        std::optional<AsyncRwLock::WriteGuard> w;
        auto write = store_into(lock.write(), w);
        writer_timed_out = co_await first_of(std::move(write), sleep_for(10ms)) == Ended::Second;
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await sleep_for(2ms);
        auto g = co_await lock.read();
        reader_got_in = true;
      },
      asio::detached);
  ctx.run();
  EXPECT_TRUE(writer_timed_out);
  EXPECT_TRUE(reader_got_in);
  holder->release();
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, ManyTasksOnManyThreadsKeepExclusion) {
  asio::io_context ctx(4);
  AsyncRwLock lock;
  int shared_value = 0;  // written only under the write lock
  std::atomic<int> inside_writers{0};
  std::atomic<int> violations{0};
  constexpr int kTasks = 200;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(
        ctx,
        [&, t]() -> asio::awaitable<void> {
          for (int i = 0; i < 20; ++i) {
            if ((t + i) % 3 == 0) {
              auto g = co_await lock.write();
              if (inside_writers.fetch_add(1) != 0) ++violations;
              ++shared_value;
              inside_writers.fetch_sub(1);
            } else {
              auto g = co_await lock.read();
              if (inside_writers.load() != 0) ++violations;
            }
          }
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) threads.emplace_back([&] { ctx.run(); });
  for (auto& th : threads) th.join();
  int writes = 0;
  for (int t = 0; t < kTasks; ++t)
    for (int i = 0; i < 20; ++i) writes += (t + i) % 3 == 0;
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(shared_value, writes);
  EXPECT_TRUE(lock.try_write());
}

struct GiveUpCase {
  const char* what;
  char holder;           // how the lock is held while the waiters queue: 'r' or 'w'
  std::string queue;     // the waiters in arrival order: 'r' reads, 'w' writes
  std::size_t gives_up;  // the waiter whose wait is cancelled
  std::string late;      // waiters that arrive after it gave up
  std::string expected;  // "+i"/"-i": waiter i gets in/leaves; "|": the holder releases
};

TEST(AsyncRwLock, AWaiterThatGivesUpLeavesTheRestOfTheQueueInOrder) {
  const GiveUpCase cases[] = {
      {"reader at the head", 'w', "rrwr", 0, "", "|+1-1+2-2+3-3"},
      {"reader between readers", 'w', "rrrw", 1, "", "|+0+2-0-2+3-3"},
      {"reader between writers", 'r', "wrw", 1, "", "|+0-0+2-2"},
      {"reader at the tail, then a late reader", 'w', "wr", 1, "r", "|+0-0+2-2"},
      {"the only reader, then a late writer", 'w', "r", 0, "w", "|+1-1"},
      {"writer in the middle, then a late reader", 'w', "rwr", 1, "r", "|+0+2+3-0-2-3"},
      {"writer at the head lets the readers behind it in", 'r', "wrrw", 0, "", "+1+2-1-2|+3-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context ctx;
    AsyncRwLock lock;
    std::optional<AsyncRwLock::ReadGuard> read_holder;
    std::optional<AsyncRwLock::WriteGuard> write_holder;
    if (c.holder == 'w') {
      write_holder = lock.try_write();
    } else {
      read_holder = lock.try_read();
    }
    asio::cancellation_signal give_up;
    std::string log;
    const std::string all = c.queue + c.late;
    std::vector<std::string> outcomes(all.size());
    auto spawn = [&](std::size_t i) {
      auto task = visit(lock, all[i], log, static_cast<char>('0' + i));
      auto done = [&outcomes, i](std::exception_ptr e) { outcomes[i] = outcome_of(e); };
      if (i == c.gives_up) {
        asio::co_spawn(ctx, std::move(task), asio::bind_cancellation_slot(give_up.slot(), done));
      } else {
        asio::co_spawn(ctx, std::move(task), done);
      }
    };
    // Runs what is ready; the loop stops whenever it has nothing left to wait for.
    auto run_ready = [&] {
      ctx.restart();
      ctx.poll();
    };
    for (std::size_t i = 0; i < c.queue.size(); ++i) spawn(i);
    run_ready();
    give_up.emit(asio::cancellation_type::terminal);
    run_ready();
    for (std::size_t i = c.queue.size(); i < all.size(); ++i) spawn(i);
    run_ready();
    log += '|';
    read_holder.reset();
    write_holder.reset();
    ctx.restart();
    ctx.run();
    EXPECT_EQ(log, c.expected);
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(outcomes[i], i == c.gives_up ? "aborted" : "done") << "waiter " << i;
    }
    EXPECT_TRUE(lock.try_write());
  }
}

TEST(AsyncRwLock, AGrantMadeBeforeTheCancellationStands) {
  asio::io_context ctx;
  AsyncRwLock lock;
  auto holder = lock.try_write();
  asio::cancellation_signal give_up;
  bool got_in = false;
  std::string outcome;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto g = co_await lock.read();
        got_in = true;
      },
      asio::bind_cancellation_slot(give_up.slot(),
                                   [&](std::exception_ptr e) { outcome = outcome_of(e); }));
  ctx.poll();
  holder->release();  // grants the reader; its completion is posted, not run
  give_up.emit(asio::cancellation_type::terminal);
  ctx.run();
  EXPECT_TRUE(got_in);
  EXPECT_EQ(outcome, "done");
  EXPECT_TRUE(lock.try_write());
}

// A queued writer and a reader behind it wait on one loop; the lock is
// released on the test's thread while that loop cancels the writer's wait.
// Either the grant or the cancellation wins; the reader gets in after the
// writer either way, and the lock ends up free.
TEST(AsyncRwLock, AGrantRacingACancellationOnTheWaitersLoopResolvesOnce) {
  AsyncRwLock lock;
  LoopThread loop;
  int granted = 0;
  int gave_up = 0;
  for (int round = 0; round < 1000; ++round) {
    auto holder = lock.try_read();
    ASSERT_TRUE(holder);
    asio::cancellation_signal give_up;  // emitted on the loop only
    bool writer_inside = false;         // touched on the loop only
    bool writer_got_in = false;
    bool reader_got_in = false;
    std::string writer_outcome;
    std::string reader_outcome;
    std::latch done(2);

    std::latch asking(1);
    asio::co_spawn(
        loop.ctx(),
        [&]() -> asio::awaitable<void> {
          co_await asio::this_coro::throw_if_cancelled(false);  // go on once granted
          asking.count_down();
          auto g = co_await lock.write();
          writer_got_in = writer_inside = true;
          co_await asio::post(loop.ctx(), asio::use_awaitable);
          writer_inside = false;
        },
        asio::bind_cancellation_slot(give_up.slot(), [&](std::exception_ptr e) {
          writer_outcome = outcome_of(e);
          done.count_down();
        }));
    asking.wait();
    loop.sync();

    std::latch reader_asking(1);
    asio::co_spawn(
        loop.ctx(),
        [&]() -> asio::awaitable<void> {
          reader_asking.count_down();
          auto g = co_await lock.read();
          EXPECT_FALSE(writer_inside);
          reader_got_in = true;
        },
        [&](std::exception_ptr e) {
          reader_outcome = outcome_of(e);
          done.count_down();
        });
    reader_asking.wait();
    loop.sync();

    std::atomic<bool> cancelling{false};
    asio::post(loop.ctx(), [&] {
      cancelling = true;
      give_up.emit(asio::cancellation_type::terminal);
    });
    // Releasing at once mostly beats the cancellation; releasing once it has
    // begun mostly loses to it. Both ways, the two run at the same time.
    if (round % 2 == 1) {
      while (!cancelling) std::this_thread::yield();
    }
    holder.reset();
    done.wait();
    loop.sync();  // the tasks' frames are gone before this round's state is

    ASSERT_EQ(reader_outcome, "done");
    ASSERT_TRUE(reader_got_in);
    ASSERT_EQ(writer_outcome, writer_got_in ? "done" : "aborted");
    (writer_got_in ? granted : gave_up) += 1;
    ASSERT_TRUE(lock.try_write()) << "round " << round;
  }
  RecordProperty("granted", granted);
  RecordProperty("gave_up", gave_up);
}

// A writer holds the lock across a suspension while readers queue from three
// other loops; they all get in together once it leaves, and a writer queued
// behind them waits until the last one has left.
TEST(AsyncRwLock, ReadersFromOtherLoopsQueueBehindAWriterHoldingAcrossASuspension) {
  constexpr int kReaderLoops = 3;
  constexpr int kReadersPerLoop = 4;
  constexpr int kReaders = kReaderLoops * kReadersPerLoop;
  AsyncRwLock lock;
  LoopThread writer_loop;
  std::array<LoopThread, kReaderLoops> reader_loops;
  // Timers that end only when cancelled: the first writer's hold, and each
  // reader loop's wait until every reader is inside.
  asio::steady_timer hold(writer_loop.ctx(), asio::steady_timer::time_point::max());
  std::vector<std::unique_ptr<asio::steady_timer>> all_in;
  for (auto& l : reader_loops) {
    all_in.push_back(
        std::make_unique<asio::steady_timer>(l.ctx(), asio::steady_timer::time_point::max()));
  }
  std::atomic<bool> first_writer_left{false};
  std::atomic<int> entered{0};
  std::atomic<int> left{0};
  std::latch done(kReaders + 2);
  auto finished = [&](std::exception_ptr e) {
    EXPECT_EQ(outcome_of(e), "done");
    done.count_down();
  };

  std::latch holding(1);
  asio::co_spawn(
      writer_loop.ctx(),
      [&]() -> asio::awaitable<void> {
        auto g = co_await lock.write();
        holding.count_down();
        asio::error_code ec;
        co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        first_writer_left = true;
      },
      finished);
  holding.wait();

  std::latch asking(kReaders);
  for (int l = 0; l < kReaderLoops; ++l) {
    for (int k = 0; k < kReadersPerLoop; ++k) {
      asio::co_spawn(
          reader_loops[l].ctx(),
          [&, l]() -> asio::awaitable<void> {
            asking.count_down();
            auto g = co_await lock.read();
            EXPECT_TRUE(first_writer_left);
            if (entered.fetch_add(1) + 1 == kReaders) {
              for (int m = 0; m < kReaderLoops; ++m) {
                asio::post(reader_loops[m].ctx(), [&, m] { all_in[m]->cancel(); });
              }
            }
            asio::error_code ec;
            co_await all_in[l]->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            left.fetch_add(1);
          },
          finished);
    }
  }
  asking.wait();
  for (auto& l : reader_loops) l.sync();

  std::latch second_writer_asking(1);
  asio::co_spawn(
      reader_loops[0].ctx(),
      [&]() -> asio::awaitable<void> {
        second_writer_asking.count_down();
        auto g = co_await lock.write();
        EXPECT_EQ(left.load(), kReaders);
      },
      finished);
  second_writer_asking.wait();
  reader_loops[0].sync();

  EXPECT_EQ(entered.load(), 0);
  asio::post(writer_loop.ctx(), [&] { hold.cancel(); });
  done.wait();
  writer_loop.join();
  for (auto& l : reader_loops) l.join();
  EXPECT_EQ(entered.load(), kReaders);
  EXPECT_TRUE(lock.try_write());
}

}  // namespace
}  // namespace kelvarn::core
