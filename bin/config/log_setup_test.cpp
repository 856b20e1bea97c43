/*
 * Tests of the log setup. They check how LOG_FILTER text parses into a LogFilter, how the filter
 * and the colour switch resolve from a MapEnv, which lines a LogCapture sees under an applied
 * filter, and the console output on stdout with and without colour escapes. The fixture resets all
 * log levels after each test, because apply_log_filter and setup_logging change process-wide
 * state.
 */
#include "bin/config/log_setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvarn::bin {
namespace {

using core::LogLevel;

class LogSetupTest : public testing::Test {
 protected:
  void TearDown() override { core::reset_log_levels(); }
};

TEST_F(LogSetupTest, ParsesDirectives) {
  // Repeated targets are kept in order rather than merged, and surrounding blanks and a trailing
  // comma are ignored. An empty text yields off. A bad level, an empty target or a span selector
  // empties the whole result.
  const struct {
    std::string_view text;
    std::optional<LogFilter> filter;
  } cases[] = {
      {"info", LogFilter{LogLevel::info, {}}},
      {"DEBUG", LogFilter{LogLevel::debug, {}}},
      {"", LogFilter{LogLevel::off, {}}},
      {"kelvarn=debug,warn", LogFilter{LogLevel::warn, {{"kelvarn", LogLevel::debug}}}},
      {" kelvarn_core::klar , error,",
       LogFilter{LogLevel::err, {{"kelvarn_core::klar", LogLevel::trace}}}},
      {"a=off,a=info", LogFilter{LogLevel::off, {{"a", LogLevel::off}, {"a", LogLevel::info}}}},
      {"kelvarn=loud", std::nullopt},
      {"=debug", std::nullopt},
      {"info,kelvarn[span]=debug", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_log_filter(c.text), c.filter) << c.text;
}

TEST_F(LogSetupTest, FilterAndColourFromEnvironment) {
  const LogFilter info{LogLevel::info, {}};
  EXPECT_EQ(resolve_log_filter(MapEnv{}), info);
  // A malformed filter falls back to info.
  EXPECT_EQ(resolve_log_filter(MapEnv{{"LOG_FILTER", "bogus=x"}}), info);
  // The escaped-byte value is expected not to count as set, so the default applies.
  EXPECT_EQ(resolve_log_filter(MapEnv{{"LOG_FILTER", "debug\xff"}}), info);
  // A set but empty filter parses and turns everything off, unlike an absent one.
  EXPECT_EQ(resolve_log_filter(MapEnv{{"LOG_FILTER", ""}}), (LogFilter{LogLevel::off, {}}));

  EXPECT_TRUE(resolve_log_colour(MapEnv{}));
  EXPECT_TRUE(resolve_log_colour(MapEnv{{"NO_COLOR", ""}}));
  // An escaped-byte NO_COLOR value is not counted as set, so colour stays on.
  EXPECT_TRUE(resolve_log_colour(MapEnv{{"NO_COLOR", "\xff"}}));
  EXPECT_FALSE(resolve_log_colour(MapEnv{{"NO_COLOR", "1"}}));
}

TEST_F(LogSetupTest, AppliedFilterSelectsLines) {
  // kelvarn_core::klar=off covers klar::handshake, even at error. kelvarn=debug does not cover
  // kelvarn_core::service, whose info line falls to the warn default, and kelvarn_api::x is
  // governed by warn as well.
  apply_log_filter(*parse_log_filter("kelvarn=debug,kelvarn_core::klar=off,warn"));
  core::LogCapture capture;
  core::log_target("kelvarn").debug("shown");
  core::log_target("kelvarn_core::service").info("hidden");
  core::log_target("kelvarn_core::service").warn("shown");
  core::log_target("kelvarn_core::klar::handshake").error("hidden");
  core::log_target("kelvarn_api::x").debug("hidden");
  const std::vector<core::LogLine> expected = {
      {LogLevel::debug, "kelvarn", "shown"},
      {LogLevel::warn, "kelvarn_core::service", "shown"},
  };
  EXPECT_EQ(capture.lines(), expected);

  // A filter without a level directive lets through only the targets it names.
  apply_log_filter(*parse_log_filter("kelvarn=info"));
  core::LogCapture second;
  // With the default off, even an error line from an unnamed target is dropped.
  core::log_target("kelvarn_core::service").error("hidden");
  core::log_target("kelvarn").info("shown");
  EXPECT_EQ(second.lines(), (std::vector<core::LogLine>{{LogLevel::info, "kelvarn", "shown"}}));
}

TEST_F(LogSetupTest, ConsoleLinesGoToStdoutColouredUnlessNoColor) {
  // Each setup_logging call replaces the previous configuration, so both settings run in one test.
  for (const bool colour : {false, true}) {
    setup_logging(colour ? MapEnv{} : MapEnv{{"NO_COLOR", "1"}});
    testing::internal::CaptureStdout();
    core::log_target("kelvarn").info("hello");
    // Flushes before reading the capture, so buffered output has reached stdout.
    core::flush_logs();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, testing::HasSubstr("INFO"));
    EXPECT_THAT(out, testing::EndsWith(" kelvarn: hello\n"));
    // The ANSI escape introducer appears only when colour is on.
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, colour) << out;
  }
}

}  // namespace
}  // namespace kelvarn::bin
