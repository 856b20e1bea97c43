/*
 * Checks the settings helpers against fixed inputs. It covers the port grammar over a table of
 * accepted and refused texts and the set-means-present-and-valid-UTF-8 rule through MapEnv. It
 * also covers live reads of the process environment, the allocator-delay check, Unicode
 * white-space trimming and the family-id filter.
 */
#include "bin/config/settings.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace kelvarn::bin {
namespace {

TEST(SettingsTest, PortGrammar) {
  const struct {
    std::string_view text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"8081", 8081},   {"+8081", 8081}, {"008081", 8081}, {"0", 0},
      {"65535", 65535}, {"+0080", 80},   {"-1", {}},       {"+", {}},
      {"", {}},         {"65536", {}},   {" 8081", {}},    {"8081 ", {}},
      {"++1", {}},      {"1+", {}},      {"-0", {}},       {"99999999999999999999", {}},
      {"\u0661", {}},  // ARABIC-INDIC DIGIT ONE
  };
  // The whole table is checked in one loop, so the streamed text is what names a failing case.
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << "'" << c.text << "'";
}

TEST(SettingsTest, SetMeansPresentAndValidUtf8) {
  const MapEnv env{
      {"EMPTY", ""}, {"TEXT", "h\u00e9"}, {"BYTES", "a\xff"}, {"SURROGATE", "\xed\xa0\x80"}};
  EXPECT_EQ(env_as_set(env, "EMPTY"), "");
  EXPECT_EQ(env_as_set(env, "TEXT"), "h\u00e9");
  EXPECT_EQ(env_as_set(env, "BYTES"), std::nullopt);
  EXPECT_EQ(env_as_set(env, "SURROGATE"), std::nullopt);
  EXPECT_EQ(env_as_set(env, "MISSING"), std::nullopt);
  // raw still hands back the invalid bytes; only env_as_set drops them.
  EXPECT_EQ(env.raw("BYTES"), "a\xff");
}

TEST(SettingsTest, ProcessEnvReadsAtEachCall) {
  ::setenv("KELVARN_SETTINGS_TEST", "one", 1);
  EXPECT_EQ(env_as_set(process_env(), "KELVARN_SETTINGS_TEST"), "one");
  ::setenv("KELVARN_SETTINGS_TEST", "two", 1);
  // The second read sees "two", which would fail if process_env held on to the first value.
  EXPECT_EQ(env_as_set(process_env(), "KELVARN_SETTINGS_TEST"), "two");
  ::unsetenv("KELVARN_SETTINGS_TEST");
  EXPECT_EQ(process_env().raw("KELVARN_SETTINGS_TEST"), std::nullopt);
}

// Present counts, whatever the value: mimalloc reads the variable itself.
TEST(SettingsTest, AllocatorDelayConfigured) {
  // A present but unrelated MIMALLOC variable does not count.
  EXPECT_FALSE(allocator_delay_configured(MapEnv{{"MIMALLOC_VERBOSE", "1"}}));
  EXPECT_TRUE(allocator_delay_configured(MapEnv{{"MIMALLOC_DECOMMIT_DELAY", ""}}));
  EXPECT_TRUE(allocator_delay_configured(MapEnv{{"MIMALLOC_RESET_DELAY", "a\xff"}}));
}

TEST(SettingsTest, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_white_space(" \t1\n"), "1");
  EXPECT_EQ(trim_unicode_white_space("\u00a0\u20281 2\u3000\u0085"), "1 2");
  EXPECT_EQ(trim_unicode_white_space("\u200b1"), "\u200b1");  // ZERO WIDTH SPACE is not white space
  // Trimming both ends of white space alone gives an empty string, not nothing.
  EXPECT_EQ(trim_unicode_white_space(" \u2029 "), "");
}

TEST(SettingsTest, NamedFamily) {
  EXPECT_EQ(named_family(std::nullopt), std::nullopt);
  EXPECT_EQ(named_family(""), std::nullopt);
  EXPECT_EQ(named_family("default"), std::nullopt);
  // The comparison with "default" is exact, so other case and a leading space both pass through as
  // named families.
  EXPECT_EQ(named_family("Default"), "Default");
  EXPECT_EQ(named_family(" default"), " default");
}

}  // namespace
}  // namespace kelvarn::bin
