#include "bin/server/shutdown_signal.hpp"

#include <csignal>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "core/log.hpp"

namespace kelvarn::bin {
namespace {

// Waits in a fresh io_context while the process sends itself `signal`.
core::Result<void> wait_while_raising(int signal, std::shared_ptr<std::atomic<bool>> flag) {
  asio::io_context io;
  std::optional<core::Result<void>> result;
  asio::co_spawn(io, wait_for_shutdown_signal(flag),
                 [&](std::exception_ptr error, core::Result<void> value) {
                   if (error) std::rethrow_exception(error);
                   result = std::move(value);
                 });
  // The waiter runs first and installs its handlers before the signal is sent.
  asio::post(io, [signal] { std::raise(signal); });
  io.run();
  EXPECT_TRUE(result.has_value());
  return result.value_or(core::Result<void>{});
}

TEST(ShutdownSignalTest, LogsTheSignalAndSetsTheFlag) {
  const struct {
    int signal;
    std::string_view message;
  } cases[] = {
      {SIGTERM, "Received SIGTERM, initiating graceful shutdown..."},
      {SIGINT, "Received SIGINT (Ctrl+C), initiating graceful shutdown..."},
  };
  for (const auto& c : cases) {
    core::LogCapture capture;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(wait_while_raising(c.signal, flag).has_value());
    EXPECT_TRUE(flag->load());
    const std::vector<core::LogLine> expected = {
        {core::LogLevel::info, "kelvarn_core::service::signals", std::string(c.message)}};
    EXPECT_EQ(capture.lines(), expected);
    // Once the wait is over, a further signal is ignored rather than fatal.
    std::raise(c.signal);
  }
}

}  // namespace
}  // namespace kelvarn::bin
