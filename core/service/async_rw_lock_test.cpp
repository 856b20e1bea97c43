// The service and store lock: sharing, exclusion, arrival order, and waiters
// that give up.

#include "core/service/async_rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvarn::core {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Waits on a timer bound to the coroutine's own executor, so the delay runs on the caller's loop;
// the tests use it to order arrivals and as the losing or winning side of a race.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(AsyncRwLock, WaitingWriterHoldsBackLaterReaders) {
  asio::io_context ctx;
  AsyncRwLock lock;
  std::string order;
  auto first = lock.try_read();
  ASSERT_TRUE(first);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto g = co_await lock.write();
    order += 'W';
    co_await sleep_for(5ms);
    order += 'w';
  }, asio::detached);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await sleep_for(1ms);  // arrives after the writer
    auto g = co_await lock.read();
    order += 'R';
  }, asio::detached);
  ctx.run_for(20ms);
  EXPECT_EQ(order, "");  // the first reader still holds the lock
  // Only a reader holds the lock, yet try_read fails: the queued writer is at the head, and any
  // waiter in the queue refuses new readers.
  EXPECT_FALSE(lock.try_read());
  // Releasing grants the writer, but its completion is only posted to ctx, so nothing in `order`
  // changes until ctx runs again.
  first->release();
  ctx.restart();
  ctx.run();
  // The reader's grant comes when the writer's guard is destroyed at the end of its coroutine,
  // after 'w', hence "WwR".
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
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    // The timer wins at 10ms and cancels write(): cancel() unlinks the writer, and grant_locked()
    // then lets in the reader queued behind it at 2ms.
    auto r = co_await (lock.write() || sleep_for(10ms));
    writer_timed_out = r.index() == 1;
  }, asio::detached);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await sleep_for(2ms);
    auto g = co_await lock.read();
    reader_got_in = true;
  }, asio::detached);
  ctx.run();
  EXPECT_TRUE(writer_timed_out);
  EXPECT_TRUE(reader_got_in);
  // With no reader, no writer and an empty queue, try_write must succeed.
  holder->release();
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, ManyTasksOnManyThreadsKeepExclusion) {
  // Four threads run one context, so coroutines resume on any of them, and grants and releases
  // race through the lock's mutex.
  asio::io_context ctx(4);
  AsyncRwLock lock;
  int shared_value = 0;  // written only under the write lock
  std::atomic<int> inside_writers{0};
  std::atomic<int> violations{0};
  constexpr int kTasks = 200;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(ctx, [&, t]() -> asio::awaitable<void> {
      for (int i = 0; i < 20; ++i) {
        if ((t + i) % 3 == 0) {
          auto g = co_await lock.write();
          // fetch_add returns the earlier count, so a nonzero value means a second writer was
          // inside at once.
          if (inside_writers.fetch_add(1) != 0) ++violations;
          ++shared_value;
          inside_writers.fetch_sub(1);
        } else {
          auto g = co_await lock.read();
          if (inside_writers.load() != 0) ++violations;
        }
      }
    }, asio::detached);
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

}  // namespace
}  // namespace kelvarn::core
