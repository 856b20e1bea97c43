#include "core/runtime/yield_to_loop.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace kelvarn::core {
namespace {

// The caller goes on after the tasks already queued on its loop, and on that
// loop, not on the executor of whoever resumes it.
TEST(YieldToLoop, QueuedTasksRunFirstAndTheCallerStaysOnItsLoop) {
  asio::io_context loop;
  asio::io_context other;
  std::vector<int> order;
  bool on_loop_after = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        order.push_back(1);
        asio::post(loop, [&] { order.push_back(2); });
        co_await yield_to_loop();
        order.push_back(3);
        on_loop_after = loop.get_executor().running_in_this_thread();
      },
      asio::detached);
  other.run();
  EXPECT_TRUE(order.empty());
  loop.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(on_loop_after);
}

}  // namespace
}  // namespace kelvarn::core
