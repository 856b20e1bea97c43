// A socket stream's reads: what has come already when a connection is first
// read is taken at once, and the end of the stream met then is what the next
// read reports.

#include "core/net/stream_io.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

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

TEST(SocketStreamRead, AConnectionClosedBeforeItsFirstByteEndsAtOnce) {
  testing::SocketPair pair;
  pair.peer.close();
  BufferedReader reader(*pair.service);
  std::string line;
  const auto read = testing::run_sync(pair.ctx, reader.read_line(line));
  ASSERT_TRUE(read);
  EXPECT_EQ(line, "");
  EXPECT_TRUE(pair.service->reads_ended());
  // Every later read gives the same.
  char byte = 0;
  const auto again = testing::run_sync(pair.ctx, pair.service->read_some(asio::buffer(&byte, 1)));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

}  // namespace
}  // namespace kelvarn::core
