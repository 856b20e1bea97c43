/*
 * Exercises the logging functions through their public interface: what LogCapture records, the
 * exact stderr line, per-target level resolution for loggers made before and after a change, and
 * concurrent first use of one target. The fixture resets levels after each test because the
 * registry is process-wide. Loggers outlive each test, so each test uses its own target names.
 */
#include "core/log.hpp"

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelvarn::core {
namespace {

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::trace;
using spdlog::level::warn;

class LogTest : public testing::Test {
 protected:
  // Without this, levels set in one test would carry over into the next.
  void TearDown() override { reset_log_levels(); }
};

TEST_F(LogTest, CaptureRecordsLevelTargetAndMessage) {
  LogCapture capture;
  // Two captures alive at once must each record every line.
  LogCapture second;
  log_target("kelvarn_api::binrpc_server").info("listening on {}", 7);
  log_target("kelvarn_core::gossip").warn("peer {} gone", "p1");

  const std::vector<LogLine> expected = {{info, "kelvarn_api::binrpc_server", "listening on 7"},
                                         {warn, "kelvarn_core::gossip", "peer p1 gone"}};
  EXPECT_EQ(capture.lines(), expected);
  EXPECT_EQ(second.lines(), expected);
  EXPECT_TRUE(capture.contains(info, "kelvarn_api::binrpc_server", "on 7"));
  // contains needs the level, the target and the substring all to match.
  EXPECT_FALSE(capture.contains(info, "kelvarn_core::gossip", "on 7"));
  EXPECT_FALSE(capture.contains(err, "kelvarn_api::binrpc_server", "on 7"));
}

TEST_F(LogTest, StderrLineShowsTimeLevelTargetAndMessage) {
  testing::internal::CaptureStderr();
  log_target("kelvarn_test::format").error("disk {}", "full");
  flush_logs();
  const std::string out = testing::internal::GetCapturedStderr();
  // "2026-12-14T08:43:36.625236Z ERROR kelvarn_test::format: disk full\n"
  const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  // The output must extend past the timestamp for the tail to be checked.
  ASSERT_GT(out.size(), shape.size()) << out;
  // Each 'd' position must hold a digit and every other character must match exactly, which pins
  // the six fraction digits and the trailing Z.
  for (std::size_t k = 0; k < shape.size(); ++k) {
    const char c = out[k];
    EXPECT_TRUE(shape[k] == 'd' ? (c >= '0' && c <= '9') : c == shape[k]) << out;
  }
  EXPECT_EQ(out.substr(shape.size()), " ERROR kelvarn_test::format: disk full\n");
}

TEST_F(LogTest, LevelsApplyPerTargetToOldAndNewLoggers) {
  // Created before any level is set, so it shows that later changes reach existing loggers.
  auto& before = log_target("kelvarn_test::levels::before");
  set_default_level(warn);
  set_level_for("kelvarn_test::levels::verbose", trace);
  // Set after the narrower scope; resolution depends on scope length, not on the order of the
  // calls.
  set_level_for("kelvarn_test::levels", err);
  auto& after = log_target("kelvarn_test::other");
  auto& nested = log_target("kelvarn_test::levels::verbose::inner");
  auto& sibling = log_target("kelvarn_test::levels::verbose_not_below");

  // Attached after the levels are set, so only the filtered lines are recorded.
  LogCapture capture;
  before.warn("before warn");    // covered by kelvarn_test::levels (error): dropped
  before.error("before error");  // kept
  after.info("after info");      // default warn: dropped
  after.warn("after warn");      // kept
  nested.trace("nested trace");  // longest cover is ::verbose (trace): kept
  sibling.warn("sibling warn");  // only kelvarn_test::levels covers it: dropped

  std::vector<std::string> messages;
  for (const auto& line : capture.lines()) messages.push_back(line.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"before error", "after warn", "nested trace"}));

  reset_log_levels();
  // reset returns covered loggers to the default info.
  EXPECT_EQ(before.level(), info);
  EXPECT_EQ(nested.level(), info);
  set_default_level(debug);
  // A logger made after set_default_level takes the new default at creation.
  EXPECT_EQ(log_target("kelvarn_test::fresh").level(), debug);
}

TEST_F(LogTest, ConcurrentFirstUseSharesOneLogger) {
  LogCapture capture;
  std::vector<spdlog::logger*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      seen[i] = &log_target("kelvarn_test::race");
      for (int n = 0; n < 20; ++n) seen[i]->info("line {}", n);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<spdlog::logger*>(seen.begin(), seen.end()).size(), 1u);
  // Eight threads times twenty lines each makes 160 lines, and the set of size one shows that they
  // all shared one logger.
  EXPECT_EQ(capture.lines().size(), 160u);
}

}  // namespace
}  // namespace kelvarn::core
