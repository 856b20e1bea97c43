// A socket stream's reads: what has come already when a connection is first
// read is taken at once, and what that read meets instead (the end, a reset,
// the service's stop) is what every later read reports. A message read past
// its free bytes holds of the budget exactly the room its text takes.

#include "core/net/stream_io.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/write.hpp>

#include "testing/support/run.hpp"
#include "testing/support/socket_pair.hpp"

namespace kelvarn::core {
namespace {

// How many handlers `ctx` runs before `done` is set; what is left to run
// after that (the coroutine's end) is run too.
std::size_t handlers_until(asio::io_context& ctx, const bool& done) {
  std::size_t n = 0;
  while (!done && ctx.poll_one() > 0) ++n;
  ctx.poll();
  ctx.restart();
  return n;
}

TEST(SocketStreamRead, ALineThatHasComeIsReadWithoutWaitingForTheLoop) {
  testing::SocketPair pair;
  asio::write(pair.peer, asio::buffer(std::string_view("{\"a\":1}\n{\"b\":2}\n")));

  // What a coroutine that reads nothing costs the loop.
  bool done = false;
  asio::co_spawn(
      pair.ctx,
      [&]() -> asio::awaitable<void> {
        done = true;
        co_return;
      },
      asio::detached);
  const std::size_t start = handlers_until(pair.ctx, done);
  BufferedReader reader(*pair.service);
  std::string first;
  std::string second;
  done = false;
  asio::co_spawn(
      pair.ctx,
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await reader.read_line(first));
        EXPECT_TRUE(co_await reader.read_line(second));
        done = true;
      },
      asio::detached);
  EXPECT_EQ(handlers_until(pair.ctx, done), start);
  EXPECT_TRUE(done);
  EXPECT_EQ(first, "{\"a\":1}\n");
  EXPECT_EQ(second, "{\"b\":2}\n");
}

// What the first read meets instead of bytes is what every later read
// reports: the end of the stream, a reset (the peer closed with our bytes
// unread: the kernel reports it once, then a clean end), or the service's
// stop.
TEST(SocketStreamRead, WhatTheFirstReadMeetsIsWhatLaterReadsReport) {
  struct Case {
    const char* name;
    void (*before)(testing::SocketPair&);
    std::error_code error;  // none: the reads end cleanly
    bool ended;             // reads_ended() afterwards
  };
  const Case cases[] = {
      {"closed before the first byte", [](testing::SocketPair& p) { p.peer.close(); }, {}, true},
      {"reset: closed with our byte unread",
       [](testing::SocketPair& p) {
         ASSERT_EQ(p.service->try_write("x").value_or(0), 1u);
         p.peer.close();
       },
       asio::error::connection_reset, true},
      {"reading stopped with a line waiting",
       [](testing::SocketPair& p) {
         asio::write(p.peer, asio::buffer(std::string_view("{}\n")));
         p.service->stop_reading();
       },
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SocketPair pair;
    c.before(pair);
    BufferedReader reader(*pair.service);
    std::string line;
    const auto read = testing::run_sync(pair.ctx, reader.read_line(line));
    char byte = 0;
    const auto again = testing::run_sync(pair.ctx, pair.service->read_some(asio::buffer(&byte, 1)));
    if (c.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), c.error);
    } else {
      ASSERT_TRUE(read);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, 0u);
    }
    EXPECT_EQ(line, "");
    EXPECT_EQ(pair.service->reads_ended(), c.ended);
  }
}

// What a long message's text takes is the room it has, not its length: the
// budget counts that room, and the room grows to no more than half again
// the message, read as a line or as an exact count.
TEST(BufferedReaderMemory, AMessageHoldsOfTheBudgetTheRoomItsTextTakes) {
  struct Case {
    const char* name;
    std::size_t size;
    bool line;
  };
  const Case cases[] = {
      {"a line just past the free bytes", kFreeMessageBytes + 1, true},
      {"a line of 5 MiB", std::size_t{5} << 20, true},
      {"a line at the limit", kMaxMessageSize, true},
      {"an exact read of 5 MiB", std::size_t{5} << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SocketPair pair;
    auto budget = std::make_shared<MemoryBudget>(std::size_t{64} << 20);
    pair.service->set_budget(budget);
    const std::string message = std::string(c.size, 'x') + (c.line ? "\n" : "");
    std::thread peer([&] { asio::write(pair.peer, asio::buffer(message)); });
    BufferedReader reader(*pair.service);
    std::string text;
    const auto read = testing::run_sync(
        pair.ctx, c.line ? reader.read_line(text) : reader.read_exact(text, c.size));
    peer.join();
    ASSERT_TRUE(read);
    ASSERT_EQ(text.size(), message.size());
    const MessageClaim memory = reader.take_message_memory();
    EXPECT_EQ(memory.size(), text.capacity());
    EXPECT_EQ(budget->used(), text.capacity());
    EXPECT_LE(text.capacity(), text.size() + text.size() / 2);
  }
}

// A connection that the budget has evicted does not begin a wait for
// memory: its close ends the waits begun before it, and one begun after
// would last until others give memory back. Here an exempt message holds the
// budget, so a wait would not end.
TEST(BufferedReaderMemory, AnEvictedConnectionsReaderDoesNotWaitForMemory) {
  struct Case {
    const char* name;
    bool parsed;  // the parsed form of a message read whole, or a long line
  };
  const Case cases[] = {{"the parsed form of a frame", true},
                        {"a line past its free bytes", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SocketPair pair;
    constexpr std::size_t kLimit = std::size_t{1} << 20;
    auto budget = std::make_shared<MemoryBudget>(kLimit, 0);
    pair.service->set_budget(budget);
    MemoryBudget::Claim full;
    MemoryBudget::grow_now(budget, full, kLimit);
    MemoryBudget::Claim exempt;  // waits as the oldest, and goes on exempt
    testing::run_sync(pair.ctx, MemoryBudget::grow(budget, exempt, 10));

    auto account = MemoryBudget::open_account(budget, {});
    pair.service->set_answers(account);
    MemoryBudget::AnswerBytes unread(account);
    unread.resize(kLimit / 2 + 1);
    account->write_stalled();
    ASSERT_TRUE(account->evicted());

    const std::string line(kFreeMessageBytes + kReadBufferSize, 'x');
    if (!c.parsed) {
      std::thread peer([&] { asio::write(pair.peer, asio::buffer(line + "\n")); });
      peer.join();
    }
    BufferedReader reader(*pair.service);
    MessageClaim claim;
    std::string text;
    bool done = false;
    bool went_on = true;
    asio::co_spawn(
        pair.ctx,
        [&]() -> asio::awaitable<void> {
          if (c.parsed) {
            went_on = co_await claim.hold_parsed(*pair.service, 100, kFreeMessageBytes);
          } else {
            went_on = (co_await reader.read_line(text)).has_value();
          }
          done = true;
        },
        asio::detached);
    pair.ctx.restart();
    pair.ctx.poll();
    EXPECT_TRUE(done);
    EXPECT_FALSE(went_on);
    EXPECT_EQ(budget->used(), kLimit + 10 + kLimit / 2 + 1);
    // What would have waited ends with the loop.
    full.release();
    pair.ctx.restart();
    pair.ctx.poll();
  }
}

}  // namespace
}  // namespace kelvarn::core
