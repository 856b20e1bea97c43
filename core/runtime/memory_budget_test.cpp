// The memory budget: takes within the limit go at once, later ones wait in
// arrival order, the oldest waiter may pass the limit while nothing else
// does (so a partly read message can always complete), and memory given
// back wakes the waiters; unwritten answers count too, and past half the
// budget their largest holders are evicted.

#include "core/runtime/memory_budget.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/system_error.hpp>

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

// The exemption is one message's worth above the limit: it stays taken until
// its bytes are given back, however long the message is held after it was
// read, so a second waiter cannot pass the limit meanwhile.
TEST(MemoryBudget, AnExemptionLastsUntilItsBytesAreGivenBack) {
  asio::io_context ctx;
  auto budget = std::make_shared<MemoryBudget>(100);
  std::vector<std::string> events;
  Claim full, exempt, second;
  MemoryBudget::grow_now(budget, full, 100);
  asio::co_spawn(ctx, take_then_record(budget, exempt, 50, "exempt", events), asio::detached);
  ctx.run();
  ctx.restart();
  asio::co_spawn(ctx, take_then_record(budget, second, 50, "second", events), asio::detached);
  ctx.poll();
  EXPECT_EQ(events, std::vector<std::string>{"exempt"});
  full.release();  // under the limit again, but the exempt claim still holds its bytes
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(events, (std::vector<std::string>{"exempt", "second"}));
  EXPECT_EQ(budget->used(), 100u);
  exempt.release();
  second.release();
  EXPECT_EQ(budget->used(), 0u);
}

// Unwritten answers: a connection's first bytes ride free, the rest count at
// once in what the budget has used. Past half the limit the connections
// whose writes have stalled are evicted, largest first, until those left
// hold no more than half; a connection whose client reads is never chosen,
// however much it holds. Evicted bytes count until they are freed.
TEST(MemoryBudget, PastHalfTheBudgetStalledWritersAreEvictedLargestFirst) {
  auto budget = std::make_shared<MemoryBudget>(1000, 10);
  std::vector<std::pair<std::string, std::size_t>> evicted;
  auto account = [&](std::string name) {
    return MemoryBudget::open_account(
        budget, [&evicted, name](const MemoryBudget::Eviction& e) {
          evicted.emplace_back(name, e.unwritten);
        });
  };
  auto a = account("a"), b = account("b"), c = account("c"), d = account("d"),
       reader = account("reader");
  using Bytes = MemoryBudget::AnswerBytes;
  using Evicted = std::vector<std::pair<std::string, std::size_t>>;
  Bytes small(a);
  small.resize(10);
  EXPECT_EQ(budget->unwritten(), 0u);  // within the free bytes
  Bytes from_a(a), from_b(b), from_c(c), from_d(d), from_reader(reader);
  from_a.resize(190);  // a: 200 unwritten, 190 counted
  from_b.resize(150);
  from_c.resize(100);
  for (const auto& stalled : {a, b, c, d}) stalled->write_stalled();
  EXPECT_EQ(budget->unwritten(), 190u + 140 + 90);
  EXPECT_EQ(budget->used(), budget->unwritten());
  EXPECT_TRUE(evicted.empty());

  // The reader holds the most, but its socket takes bytes: it stays, and
  // the stalled go, largest first, until no more than half is held.
  from_reader.resize(400);  // 810 counted
  EXPECT_EQ(evicted, (Evicted{{"a", 200}, {"b", 150}}));
  EXPECT_TRUE(a->evicted());
  EXPECT_FALSE(reader->evicted());
  EXPECT_FALSE(c->evicted());
  from_d.resize(300);  // stalled before it had anything to write
  EXPECT_EQ(evicted, (Evicted{{"a", 200}, {"b", 150}, {"d", 300}}));
  // A writer whose socket takes bytes again is no longer a candidate.
  c->write_moved();
  from_c.resize(500);
  EXPECT_EQ(evicted.size(), 3u);
  // Evicted bytes count until they are freed: the gate stays closed.
  EXPECT_EQ(budget->unwritten(), 190u + 140 + 490 + 290 + 390);
  EXPECT_TRUE(budget->gate_closed());

  // Answers written give their bytes back, the evicted ones' too.
  for (Bytes* written : {&small, &from_a, &from_b, &from_c, &from_d, &from_reader}) {
    written->release();
  }
  EXPECT_EQ(budget->unwritten(), 0u);
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_FALSE(budget->gate_closed());
}

// A message that waits for memory is owed room by stalled connections that
// hold input, also by one whose writes stall only after it began to wait
// (while another message, the exempt one, holds what passes the limit).
TEST(MemoryBudget, AConnectionThatStallsWhileAMessageWaitsMakesRoomForIt) {
  asio::io_context ctx;
  auto budget = std::make_shared<MemoryBudget>(1000, 0);
  auto poll = [&] {
    ctx.restart();
    ctx.poll();
  };
  std::vector<std::string> events;
  MemoryBudget::Eviction eviction;
  auto account = MemoryBudget::open_account(
      budget, [&](const MemoryBudget::Eviction& e) { eviction = e; });
  Claim other, held, waiting;
  MemoryBudget::grow_now(budget, other, 900);
  // The stalling connection's message passes the limit as the oldest waiter.
  asio::co_spawn(ctx, take_then_record(budget, held, 600, "held", events), asio::detached);
  poll();
  ASSERT_EQ(events, std::vector<std::string>{"held"});
  other.release();
  MemoryBudget::AnswerBytes answers(account);
  answers.resize(10);
  account->holds_input(600);
  account->write_stalled();
  account->write_moved();
  // Another message needs more than is left, and waits behind the exemption.
  asio::co_spawn(ctx, take_then_record(budget, waiting, 600, "waiting", events), asio::detached);
  poll();
  EXPECT_EQ(events.size(), 1u);
  EXPECT_FALSE(account->evicted());
  // Only now do the holder's writes stall: it goes, naming the input it held.
  account->write_stalled();
  EXPECT_TRUE(account->evicted());
  EXPECT_EQ(eviction.input, 600u);
  // Its bytes freed, the message goes on.
  answers.release();
  held.release();
  poll();
  EXPECT_EQ(events, (std::vector<std::string>{"held", "waiting"}));
  waiting.release();
  EXPECT_EQ(budget->used(), 0u);
}

// Records `name` once the gate lets it start, and holds its pass.
asio::awaitable<void> start_then_record(std::shared_ptr<MemoryBudget> budget,
                                        MemoryBudget::Starting starting,
                                        MemoryBudget::StartPass& pass, std::string name,
                                        std::vector<std::string>& events) {
  pass = co_await MemoryBudget::may_start(budget, starting);
  events.push_back(std::move(name));
}

// Requests on several loops, each started on the loop it names; polling
// runs every loop.
struct GateFixture {
  explicit GateFixture(std::shared_ptr<MemoryBudget> b) : budget(std::move(b)) {}
  std::shared_ptr<MemoryBudget> budget;
  asio::io_context loops[3];
  std::vector<std::string> events;

  void poll() {
    for (int round = 0; round < 3; ++round) {
      for (auto& loop : loops) {
        loop.restart();
        loop.poll();
      }
    }
  }
  void start(MemoryBudget::StartPass& pass, std::string name, MemoryBudget::Starting starting,
             int loop = 0) {
    asio::co_spawn(loops[loop],
                   start_then_record(budget, starting, pass, std::move(name), events),
                   asio::detached);
    poll();
  }
};

// While unwritten answers hold more than half the budget no request starts;
// as they are written, those expected to answer small go first, oldest
// first, setting nothing aside, and the large ones newest and oldest in
// turn, each assumed to answer the budget's start reserve until its pass is
// released. A batch
// whose gathered answers drain only when it ends waits apart, and the
// oldest goes on even while the gate is closed, alone.
TEST(MemoryBudget, TheGateHoldsRequestsWhileAnswersHoldMoreThanHalf) {
  constexpr std::size_t kLimit = std::size_t{64} << 20;
  GateFixture gate(std::make_shared<MemoryBudget>(kLimit, 0, MemoryBudget::kWriteStall, 8));
  const auto& budget = gate.budget;
  const std::size_t reserve = budget->start_reserve();
  ASSERT_EQ(reserve, kLimit / 64);
  auto& events = gate.events;
  using enum MemoryBudget::Starting;
  MemoryBudget::StartPass open, first, second, third, small_a, small_b, batch_a, batch_b;
  auto account = MemoryBudget::open_account(budget, {});
  MemoryBudget::AnswerBytes answers(account);
  gate.start(open, "open", SmallAnswer);
  EXPECT_EQ(events, std::vector<std::string>{"open"});

  answers.resize(kLimit / 2 + 1);
  EXPECT_TRUE(budget->gate_closed());
  // Large answers wait one per loop.
  gate.start(first, "first", LargeAnswer, 0);
  gate.start(second, "second", LargeAnswer, 1);
  gate.start(small_a, "small a", SmallAnswer);
  gate.start(third, "third", LargeAnswer, 2);
  gate.start(small_b, "small b", SmallAnswer);
  gate.start(batch_a, "batch a", GatheredBatch);
  gate.start(batch_b, "batch b", GatheredBatch);
  // The oldest gathered batch passes the closed gate, the next waits for it.
  EXPECT_EQ(events, (std::vector<std::string>{"open", "batch a"}));
  EXPECT_TRUE(batch_a.gathered());

  // Room for one reserve: the small ones, then the newest large one.
  answers.resize(kLimit / 2 - reserve + 1);
  gate.poll();
  EXPECT_EQ(events,
            (std::vector<std::string>{"open", "batch a", "small a", "small b", "third"}));
  // Then the oldest, then the middle one, each as the one before ends.
  third.release();
  gate.poll();
  EXPECT_EQ(events, (std::vector<std::string>{"open", "batch a", "small a", "small b", "third",
                                              "first"}));
  first.release();
  gate.poll();
  EXPECT_EQ(events, (std::vector<std::string>{"open", "batch a", "small a", "small b", "third",
                                              "first", "second"}));
  // Its reserve fills the half: the batch still waits for the exempt one.
  batch_a.release();
  gate.poll();
  EXPECT_EQ(events.size(), 8u);
  EXPECT_TRUE(batch_b.gathered());
  second.release();
  batch_b.release();
  answers.release();
  EXPECT_FALSE(budget->gate_closed());
}

// Requests expected to answer large go one at a time on each loop, and no
// more than large_starts() in all, even while the gate is open; small ones
// pass them by.
TEST(MemoryBudget, LargeAnswersRunOnePerLoopAndSoManyInAll) {
  GateFixture gate(std::make_shared<MemoryBudget>(std::size_t{64} << 20, 0,
                                                  MemoryBudget::kWriteStall, 2));
  auto& events = gate.events;
  using enum MemoryBudget::Starting;
  MemoryBudget::StartPass a, b, c, d, small;
  gate.start(a, "a", LargeAnswer, 0);
  gate.start(b, "b", LargeAnswer, 0);  // behind a, on its loop
  gate.start(c, "c", LargeAnswer, 1);
  gate.start(d, "d", LargeAnswer, 2);  // two run already
  EXPECT_FALSE(gate.budget->gate_closed());
  gate.start(small, "small", SmallAnswer, 2);
  EXPECT_EQ(events, (std::vector<std::string>{"a", "c", "small"}));
  // a's end lets b take its loop's place, but d waited first.
  a.release();
  gate.poll();
  EXPECT_EQ(events, (std::vector<std::string>{"a", "c", "small", "d"}));
  c.release();
  gate.poll();
  EXPECT_EQ(events, (std::vector<std::string>{"a", "c", "small", "d", "b"}));
  b.release();
  d.release();
}

// However many cores run large answers at once, their reserves alone never
// close the gate: with nothing unwritten, a small request starts at once.
TEST(MemoryBudget, LargeAnswersRunningDoNotCloseTheGateByTheirReservesAlone) {
  constexpr std::size_t kLimit = std::size_t{64} << 20;
  constexpr int kCores = 48;
  auto budget = std::make_shared<MemoryBudget>(kLimit, 0, MemoryBudget::kWriteStall, kCores);
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<MemoryBudget::StartPass> passes(kCores + 1);
  std::vector<std::string> events;
  using enum MemoryBudget::Starting;
  for (int i = 0; i <= kCores; ++i) {
    loops.push_back(std::make_unique<asio::io_context>());
    asio::co_spawn(*loops.back(),
                   start_then_record(budget, i < kCores ? LargeAnswer : SmallAnswer, passes[i],
                                     i < kCores ? "large" : "small", events),
                   asio::detached);
    loops.back()->poll();
  }
  EXPECT_EQ(budget->unwritten(), 0u);
  EXPECT_FALSE(budget->gate_closed());
  EXPECT_EQ(events.back(), "small");
  for (auto& pass : passes) pass.release();
  for (auto& loop : loops) loop->poll();
}

// What the gate sets aside for a large answer goes back while its request
// waits on the ledger, and comes back when its work goes on: waiting
// requests never keep the gate shut, and stalled connections are evicted
// for answers left unread only, never for what was set aside.
TEST(MemoryBudget, WhatIsSetAsideForALargeAnswerGoesBackWhileItsRequestWaits) {
  constexpr std::size_t kLimit = std::size_t{64} << 20;
  GateFixture gate(std::make_shared<MemoryBudget>(kLimit, 0, std::chrono::milliseconds(0), 8));
  const auto& budget = gate.budget;
  const std::size_t reserve = budget->start_reserve();
  using enum MemoryBudget::Starting;
  bool evicted = false;
  auto account =
      MemoryBudget::open_account(budget, [&](const MemoryBudget::Eviction&) { evicted = true; });
  MemoryBudget::AnswerBytes answers(account);
  answers.resize(kLimit / 2 - reserve + 1);
  account->write_stalled();
  MemoryBudget::StartPass large, small;
  gate.start(large, "large", LargeAnswer);
  EXPECT_TRUE(budget->gate_closed());
  large.step_aside();
  EXPECT_FALSE(budget->gate_closed());
  gate.start(small, "small", SmallAnswer);
  EXPECT_EQ(gate.events, (std::vector<std::string>{"large", "small"}));
  large.step_in();
  EXPECT_TRUE(budget->gate_closed());
  // Unread answers alone are under half: nobody is evicted.
  account->write_stalled();
  EXPECT_FALSE(evicted);
  // Released while aside, it gives back nothing twice.
  large.step_aside();
  large.release();
  EXPECT_FALSE(budget->gate_closed());
  answers.resize(kLimit / 2 + 1);
  account->write_stalled();
  EXPECT_TRUE(evicted);
}

// Waits at the gate as a large answer, cancelled through `cancel`.
asio::awaitable<void> start_or_abort(std::shared_ptr<MemoryBudget> budget,
                                     asio::cancellation_slot cancel, MemoryBudget::StartPass& pass,
                                     bool& aborted) {
  try {
    pass = co_await MemoryBudget::may_start(budget, MemoryBudget::Starting::LargeAnswer, cancel);
  } catch (const asio::system_error&) {
    aborted = true;
  }
}

// A request whose stop comes while its loop's large place is being handed to
// it ends there: it does not go on to wait at the closed gate holding the
// place.
TEST(MemoryBudget, AStopThatComesAsTheLoopPlaceIsHandedOverEndsTheWait) {
  constexpr std::size_t kLimit = std::size_t{64} << 20;
  GateFixture gate(std::make_shared<MemoryBudget>(kLimit, 0, MemoryBudget::kWriteStall, 2));
  using enum MemoryBudget::Starting;
  MemoryBudget::StartPass holder, waiter;
  gate.start(holder, "holder", LargeAnswer);
  auto account = MemoryBudget::open_account(gate.budget, {});
  MemoryBudget::AnswerBytes answers(account);
  answers.resize(kLimit / 2 + 1);
  asio::cancellation_signal stop;
  bool aborted = false;
  asio::co_spawn(gate.loops[0], start_or_abort(gate.budget, stop.slot(), waiter, aborted),
                 asio::detached);
  gate.poll();
  holder.release();  // the place goes to the waiter, which has yet to resume
  stop.emit(asio::cancellation_type::terminal);
  gate.poll();
  EXPECT_TRUE(aborted);
  // Another large request on the loop may take the place.
  MemoryBudget::StartPass next;
  answers.release();
  gate.start(next, "next", LargeAnswer);
  EXPECT_EQ(gate.events, (std::vector<std::string>{"holder", "next"}));
}

TEST(MemoryBudget, TheProcessBudgetIsAGibibyteOrAQuarterOfMemory) {
  const auto& budget = MemoryBudget::process();
  EXPECT_LE(budget->limit(), std::size_t{1} << 30);
  EXPECT_GT(budget->limit(), 0u);
}

}  // namespace
}  // namespace kelvarn::core
