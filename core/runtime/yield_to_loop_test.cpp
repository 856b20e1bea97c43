#include "core/runtime/yield_to_loop.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "testing/support/loop.hpp"

namespace kelvarn::core {
namespace {

using testing::LoopThread;

// The caller goes on after the tasks already queued on its loop, and on that
// loop's thread, while another loop runs on a thread of its own.
TEST(YieldToLoop, QueuedTasksRunFirstAndTheCallerStaysOnItsLoop) {
  LoopThread loop;
  LoopThread other;
  const auto thread_of = [](LoopThread& l) {
    std::promise<std::thread::id> id;
    asio::post(l.ctx(), [&] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
  };
  const std::thread::id loop_thread = thread_of(loop);
  const std::thread::id other_thread = thread_of(other);
  ASSERT_NE(loop_thread, other_thread);

  // Noted from any thread: a faulty yield may resume the caller elsewhere.
  std::mutex m;
  std::vector<int> order;
  const auto note = [&](int step) {
    std::lock_guard g(m);
    order.push_back(step);
  };
  std::promise<std::thread::id> resumed_on;
  asio::co_spawn(
      loop.ctx(),
      [&]() -> asio::awaitable<void> {
        note(1);
        asio::post(loop.ctx(), [&] { note(2); });
        co_await yield_to_loop();
        note(3);
        resumed_on.set_value(std::this_thread::get_id());
      },
      asio::detached);
  EXPECT_EQ(resumed_on.get_future().get(), loop_thread);
  loop.sync();
  std::lock_guard g(m);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace kelvarn::core
