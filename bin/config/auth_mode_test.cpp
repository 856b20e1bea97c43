// The authentication mode from its variable.

#include "bin/config/auth_mode.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/log.hpp"

namespace kelvarn::bin {
namespace {

using api::AuthMode;

// resolve_auth_mode writes its WARN through core::logs::jsonrpc(), so the WARN is looked for under
// this target.
constexpr std::string_view kTarget = "kelvarn_api::jsonrpc";

TEST(AuthMode, ResolvedFromTheVariableValue) {
  struct Case {
    std::optional<std::string_view> value;
    AuthMode mode;
    // Expected for any given value other than the two words in some ASCII case, including an empty
    // value and one padded with blanks.
    bool warns;
  };
  const Case cases[] = {
      {std::nullopt, AuthMode::Permissive, false},     {"enforced", AuthMode::Enforced, false},
      {"ENFORCED", AuthMode::Enforced, false},         {"EnForCed", AuthMode::Enforced, false},
      {"permissive", AuthMode::Permissive, false},     {"PERMISSIVE", AuthMode::Permissive, false},
      {" enforced", AuthMode::Permissive, true},       {"enforced\n", AuthMode::Permissive, true},
      {"enforce", AuthMode::Permissive, true},         {"", AuthMode::Permissive, true},
      {"\xc3\x89NFORCED", AuthMode::Permissive, true},  // only ASCII case is folded
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps one case's WARN from counting for the next.
    core::LogCapture capture;
    EXPECT_EQ(resolve_auth_mode(c.value), c.mode) << c.value.value_or("<unset>");
    EXPECT_EQ(capture.contains(spdlog::level::warn, kTarget, "KELVARN_AUTH_MODE"), c.warns)
        << c.value.value_or("<unset>");
  }
  // The WARN names the value; bytes that are not printable ASCII are escaped.
  core::LogCapture capture;
  // A quote and a byte that is not printable ASCII, to check both kinds of escaping.
  resolve_auth_mode("bad\xff\"mode");
  // The format string adds the surrounding quotes, loggable escapes the inner quote, and the byte
  // 0xff appears as \xff.
  EXPECT_TRUE(capture.contains(spdlog::level::warn, kTarget, R"("bad\xff\"mode")"));
}

// The overwrite argument 1 replaces any earlier value, and the variable is left unset at the end.
TEST(AuthMode, ReadFromTheEnvironment) {
  ::setenv("KELVARN_AUTH_MODE", "Enforced", 1);
  EXPECT_EQ(auth_mode_from_env(), AuthMode::Enforced);
  ::setenv("KELVARN_AUTH_MODE", "\xff", 1);
  // A value that is not one of the two words falls back to permissive.
  EXPECT_EQ(auth_mode_from_env(), AuthMode::Permissive);
  ::unsetenv("KELVARN_AUTH_MODE");
  EXPECT_EQ(auth_mode_from_env(), AuthMode::Permissive);
}

}  // namespace
}  // namespace kelvarn::bin
