// Time limits on coroutine operations: the operation's own outcome, a value
// or an exception, ends the wait as soon as it comes; only silence waits for
// the deadline.

#include "core/runtime/deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "testing/support/loop.hpp"

namespace kelvarn::core {
namespace {

using namespace std::chrono_literals;
using testing::outcome_of;
using testing::sleep_for;

asio::awaitable<int> answers_after(std::chrono::milliseconds d) {
  co_await sleep_for(d);
  co_return 7;
}

asio::awaitable<int> throws_after(std::chrono::milliseconds d) {
  co_await sleep_for(d);
  throw std::runtime_error("provider gone");
}

TEST(BeforeDeadline, TheOperationsOwnOutcomeEndsTheWait) {
  struct Case {
    const char* name;
    asio::awaitable<int> (*op)(std::chrono::milliseconds);
    std::chrono::milliseconds takes;
    std::optional<int> value;
    std::string outcome;  // how the waiting task ended
  };
  // The deadline is an hour away in the first two cases: were either to wait
  // for it, the loop would not be done when the test gives up on it.
  const Case cases[] = {
      {"an answer", &answers_after, 1ms, 7, "done"},
      {"a failure", &throws_after, 1ms, std::nullopt, "provider gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    std::optional<std::optional<int>> got;
    std::string ended;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          got = co_await before_deadline(std::chrono::steady_clock::now() + 1h, c.op(c.takes));
        },
        [&](std::exception_ptr e) { ended = outcome_of(e); });
    ctx.run_for(30s);
    EXPECT_EQ(ended, c.outcome);
    if (c.value) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.value);
    }
  }
}

TEST(BeforeDeadline, SilenceEndsAtTheDeadlineWithNothing) {
  asio::io_context ctx;
  std::optional<std::optional<int>> got;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        got = co_await before_deadline(std::chrono::steady_clock::now() + 5ms, answers_after(1h));
      },
      [](std::exception_ptr) {});
  ctx.run_for(30s);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST(FormatLimit, ReadsAsTheTimeOutTextsShowIt) {
  EXPECT_EQ(format_limit(std::chrono::seconds(10)), "10s");
  EXPECT_EQ(format_limit(std::chrono::milliseconds(250)), "250ms");
}

}  // namespace
}  // namespace kelvarn::core
