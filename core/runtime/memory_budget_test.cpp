// The memory budget: takes within the limit go at once, later ones wait in
// arrival order, the oldest waiter may pass the limit while nothing else
// does (so a partly read message can always complete), and memory given
// back wakes the waiters.

#include "core/runtime/memory_budget.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace kelvarn::core {
namespace {

using Claim = MemoryBudget::Claim;

// Takes `n` bytes into `claim`, then records `name`.
asio::awaitable<void> take_then_record(std::shared_ptr<MemoryBudget> budget, Claim& claim,
                                       std::size_t n, std::string name,
                                       std::vector<std::string>& events) {
  co_await MemoryBudget::grow(budget, claim, n);
  events.push_back(std::move(name));
}

TEST(MemoryBudget, WaitersGoInOrderAndTheOldestMayPassTheLimitAlone) {
  asio::io_context ctx;
  auto budget = std::make_shared<MemoryBudget>(100);
  std::vector<std::string> events;
  Claim a, b, c;
  auto take = [&](Claim& claim, std::size_t n, std::string name) {
    asio::co_spawn(ctx, take_then_record(budget, claim, n, std::move(name), events),
                   asio::detached);
  };
  // Runs what is ready; the context has run out of work each time before.
  auto poll = [&] {
    ctx.restart();
    ctx.poll();
  };
  take(a, 60, "a");
  poll();
  EXPECT_EQ(events, std::vector<std::string>{"a"});
  EXPECT_EQ(budget->used(), 60u);

  // Nothing is past the limit yet: b, the oldest waiter, may pass it.
  take(b, 70, "b");
  poll();
  EXPECT_EQ(budget->used(), 130u);
  // Its claim is exempt from the limit now: it grows on without waiting.
  take(b, 90, "b grows");
  poll();
  EXPECT_EQ(events.back(), "b grows");
  EXPECT_EQ(budget->used(), 150u);
  // Now c waits, however little it asks, until the budget is back under.
  take(c, 10, "c");
  poll();
  EXPECT_EQ(events, (std::vector<std::string>{"a", "b", "b grows"}));
  a.release();
  poll();
  EXPECT_EQ(events, (std::vector<std::string>{"a", "b", "b grows", "c"}));
  EXPECT_EQ(budget->used(), 100u);

  // What is taken already is counted at once, and holds back the readers.
  Claim answer;
  MemoryBudget::grow_now(budget, answer, 50);
  EXPECT_EQ(budget->used(), 150u);
  Claim d;
  take(d, 1, "d");
  poll();
  EXPECT_EQ(events.size(), 4u);
  answer.release();
  poll();
  EXPECT_EQ(events.size(), 4u);  // the budget is full still, with b exempt
  b.release();
  poll();
  EXPECT_EQ(events.back(), "d");

  c.release();
  d.release();
  EXPECT_EQ(budget->used(), 0u);
}

TEST(MemoryBudget, TheProcessBudgetIsAGibibyteOrAQuarterOfMemory) {
  const auto& budget = MemoryBudget::process();
  EXPECT_LE(budget->limit(), std::size_t{1} << 30);
  EXPECT_GT(budget->limit(), 0u);
}

}  // namespace
}  // namespace kelvarn::core
