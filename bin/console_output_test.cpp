/*
 * Checks utf8_lossy against pairs of input and expected bytes, and that write_all reports an error
 * when writing to a pipe whose read end is closed.
 */
#include "bin/console_output.hpp"

#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

namespace kelvarn::bin {
namespace {

TEST(ConsoleOutputTest, Utf8LossyReplacesMaximalSubparts) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"/run/user/1000/x.sock", "/run/user/1000/x.sock"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE1\x80"
       "A",
       "\xEF\xBF\xBD"
       "A"},                                                     // truncated sequence: one mark
      {"\xE0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
  };
  // Each case compares the whole output, so the number of marks for each ill-formed run is checked
  // too.
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(ConsoleOutputTest, WriteToClosedPipeIsAnError) {
  // SIGPIPE is ignored so the write fails with EPIPE instead of ending the test process; the old
  // handler is restored below.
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
