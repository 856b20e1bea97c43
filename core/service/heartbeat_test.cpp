#include "core/service/heartbeat.hpp"

#include <deque>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "testing/support/loop.hpp"

namespace kelvarn::core {
namespace {

using namespace std::chrono_literals;

// A scripted registry: each request takes the next outcome (true: accepted);
// once the script is used up, every request fails. Records when requests came.
struct Registry {
  std::deque<bool> script;
  int requests = 0;
  std::shared_ptr<OneShotSignal> stop_after;  // set at the request numbered `stop_at`
  int stop_at = -1;

  HeartbeatSend sender() {
    return [this]() -> asio::awaitable<Result<void>> {
      ++requests;
      if (requests == stop_at) stop_after->set();
      bool ok = false;
      if (!script.empty()) {
        ok = script.front();
        script.pop_front();
      }
      if (ok) co_return Result<void>{};
      co_return std::unexpected(KelvarnError::network("down"));
    };
  }
};

std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO";
    case LogLevel::warn:
      return "WARN";
    case LogLevel::err:
      return "ERROR";
    default:
      return "OTHER";
  }
}

constexpr std::string_view kSent = "❤️  Heartbeat sent to service registry";

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override { set_default_level(LogLevel::trace); }
  void TearDown() override { reset_log_levels(); }

  // Runs the loop to its end; returns its lines as "LEVEL message". The
  // line of a plain success is left out: the request that sets `stop` races
  // the stop itself.
  std::vector<std::string> run(
      Registry& registry, HeartbeatSettings settings,
      std::shared_ptr<OneShotSignal> stop = std::make_shared<OneShotSignal>()) {
    LogCapture capture;
    asio::io_context io;
    if (registry.stop_at >= 0) registry.stop_after = stop;
    asio::co_spawn(io, heartbeat_loop(registry.sender(), std::move(settings), stop),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
    io.run();
    std::vector<std::string> out;
    for (const auto& l : capture.lines()) {
      if (l.target != "kelvarn_core::service::lifecycle" || l.message == kSent) continue;
      out.push_back(std::string(level_text(l.level)) + " " + l.message);
    }
    return out;
  }
};

HeartbeatSettings fast(std::vector<std::chrono::milliseconds> delays) {
  HeartbeatSettings s;
  s.interval = 2ms;
  s.retry_delays = std::move(delays);
  return s;
}

TEST_F(HeartbeatTest, CountsFailedCyclesWarnsOnceAndGivesUp) {
  // Default counts (threshold 3, limit 10) with tiny delays: the attempt
  // numbers follow the failed cycles before, and the tenth cycle sends a
  // single request.
  Registry registry;
  const auto lines = run(registry, fast({1ms, 1ms, 1ms, 1ms}));
  // Requests per cycle: 5,5,5,5,5,5 (count 0..5), 4 (6), 3 (7), 2 (8), 1 (9).
  EXPECT_EQ(registry.requests, 6 * 5 + 4 + 3 + 2 + 1);
  int degraded = 0;
  for (const auto& l : lines) degraded += l.find("marked as DEGRADED") != std::string::npos;
  EXPECT_EQ(degraded, 1);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3],
            "WARN ⚠️  Heartbeat failed (attempt 10): network error: Heartbeat failed after all "
            "retries");
  EXPECT_EQ(lines[lines.size() - 2],
            "ERROR ❌ Heartbeat failed 10 times. Giving up. Service may be deregistered by "
            "registry.");
  EXPECT_EQ(lines.back(), "INFO Heartbeat task ended");
  EXPECT_EQ(lines[0], "DEBUG Retrying heartbeat in 1ms (attempt 1)...");
  EXPECT_EQ(lines[1], "DEBUG Retry 1 failed");
}

TEST_F(HeartbeatTest, RecoveryResetsTheCountAndTheWarning) {
  // Empty retry list: every failed request fails its cycle at once. Three
  // failures, a success, three failures again: the warning comes twice.
  Registry registry;
  registry.script = {false, false, false, true, false, false, false, true, true};
  HeartbeatSettings settings = fast({});
  settings.max_failures = 4;
  registry.stop_at = 9;
  auto stop = std::make_shared<OneShotSignal>();
  const auto lines = run(registry, settings, stop);
  const std::vector<std::string> expected = {
      "WARN ⚠️  Heartbeat failed (attempt 1): network error: Heartbeat failed after all "
      "retries",
      "WARN ⚠️  Heartbeat failed (attempt 2): network error: Heartbeat failed after all "
      "retries",
      "WARN ⚠️  Heartbeat failed (attempt 3): network error: Heartbeat failed after all "
      "retries",
      "WARN ⚠️  Service marked as DEGRADED after 3 consecutive heartbeat failures",
      "INFO ✅ Heartbeat recovered after 3 failures",
      "WARN ⚠️  Heartbeat failed (attempt 1): network error: Heartbeat failed after all "
      "retries",
      "WARN ⚠️  Heartbeat failed (attempt 2): network error: Heartbeat failed after all "
      "retries",
      "WARN ⚠️  Heartbeat failed (attempt 3): network error: Heartbeat failed after all "
      "retries",
      "WARN ⚠️  Service marked as DEGRADED after 3 consecutive heartbeat failures",
      "INFO ✅ Heartbeat recovered after 3 failures",
      "INFO Heartbeat task shutting down",
      "INFO Heartbeat task ended",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(HeartbeatTest, RetrySuccessThenRecovery) {
  Registry registry;
  // Cycle 1 fails all of its one retry; cycle 2 succeeds on its retry.
  registry.script = {false, false, false, true, true};
  registry.stop_at = 5;
  const auto lines = run(registry, fast({1ms}));
  const std::vector<std::string> expected = {
      "DEBUG Retrying heartbeat in 1ms (attempt 1)...",
      "DEBUG Retry 1 failed",
      "WARN ⚠️  Heartbeat failed (attempt 1): network error: Heartbeat failed after all "
      "retries",
      "DEBUG Retrying heartbeat in 1ms (attempt 2)...",
      "INFO ✅ Heartbeat succeeded after retry (attempt 2)",
      "INFO ✅ Heartbeat recovered after 1 failures",
      "INFO Heartbeat task shutting down",
      "INFO Heartbeat task ended",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(HeartbeatTest, StopEndsTheTaskAtOnceWhateverItWaitsFor) {
  // The first heartbeat goes out at once, even with an hour's interval; a
  // stop during the interval, a retry delay or a hanging request ends the
  // task without a further request.
  for (const int hang : {0, 1, 2}) {
    SCOPED_TRACE(hang);
    LogCapture capture;
    asio::io_context io;
    auto stop = std::make_shared<OneShotSignal>();
    int requests = 0;
    HeartbeatSend send = [&]() -> asio::awaitable<Result<void>> {
      ++requests;
      if (hang == 2) co_await OneShotSignal().wait();  // never answers
      if (hang == 1) co_return std::unexpected(KelvarnError::network("down"));
      co_return Result<void>{};
    };
    HeartbeatSettings settings;
    settings.interval = 1h;
    settings.retry_delays = {1h};
    bool ended = false;
    asio::co_spawn(io, heartbeat_loop(send, settings, stop),
                   [&](std::exception_ptr) { ended = true; });
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await testing::sleep_for(20ms);
          stop->set();
        },
        asio::detached);
    io.run();  // returns only once the hour-long waits have been abandoned
    EXPECT_TRUE(ended);
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(capture.contains(LogLevel::info, "kelvarn_core::service::lifecycle",
                                 "Heartbeat task ended"));
    EXPECT_EQ(capture.contains(LogLevel::debug, "kelvarn_core::service::lifecycle", kSent),
              hang == 0);
  }
}

}  // namespace
}  // namespace kelvarn::core
