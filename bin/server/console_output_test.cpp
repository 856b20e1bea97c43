#include "bin/server/console_output.hpp"

#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

namespace kelvarn::bin {
namespace {

// SIGPIPE is ignored so a write to a pipe with its read end closed returns EPIPE instead of ending
// the test process; the old handler comes back before the asserts.
TEST(ConsoleOutputTest, WriteToClosedPipeIsAnError) {
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const auto written = write_all(fds[1], "x\n");
  ::close(fds[1]);
  std::signal(SIGPIPE, previous);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::broken_pipe);
}

}  // namespace
}  // namespace kelvarn::bin
