// Jobs on the blocking pool: the result, or the text of the exception that
// ended the job, comes back to the caller; a cancelled caller resumes at once
// while its job is asked to stop and runs on to its end.

#include "core/runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/runtime/deadline.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::core {
namespace {

using namespace std::chrono_literals;
using testing::run_sync;

TEST(RunBlocking, GivesTheJobsResultOrWhatEndedIt) {
  asio::thread_pool pool(1);
  const auto value = run_sync(run_blocking(pool, [] { return 7; }));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  std::atomic<bool> ran = false;
  EXPECT_TRUE(run_sync(run_blocking(pool, [&ran] { ran = true; })));
  EXPECT_TRUE(ran);
  const auto failed =
      run_sync(run_blocking(pool, []() -> int { throw std::runtime_error("disk gone"); }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, BlockingFailure::Kind::Threw);
  EXPECT_EQ(failed.error().what, "disk gone");
}

TEST(RunBlocking, ACancelledCallerResumesAtOnceAndItsJobIsAskedToStop) {
  asio::thread_pool pool(1);
  std::atomic<bool> asked = false;
  // Without the stop it would run for a minute.
  auto job = [&asked](std::stop_token stop) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    asked = stop.stop_requested();
    return 1;
  };
  std::optional<std::expected<int, BlockingFailure>> seen;
  auto call = [&]() -> asio::awaitable<void> { seen = co_await run_blocking(pool, job); };
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_sync(completed_before(began + 50ms, call())));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  ASSERT_TRUE(seen);
  ASSERT_FALSE(*seen);
  EXPECT_EQ(seen->error().kind, BlockingFailure::Kind::Cancelled);
  pool.join();
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace kelvarn::core
