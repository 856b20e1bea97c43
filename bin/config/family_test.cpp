/*
 * Table-driven tests of the family settings. They check which of FAMILY_SEED, KLAR_FAMILY_SEED and
 * the deprecated QUORVEX_FAMILY_SEED supplies the seed, and when KLAR_STRICT_MODE or its
 * deprecated predecessor turns strict mode on. They also check how the provider socket path is
 * built from a family, an override and a directory, when a socket in the temporary fallback
 * directory is refused, and when SYLVARCH_INSECURE conflicts with a family. Each case runs under
 * its own core::LogCapture, so expected warning lines, or their absence, are compared exactly. The
 * directory test builds real directories under a mkdtemp directory and removes that directory
 * after its last check.
 */
#include "bin/config/family.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "bin/config/socket_paths.hpp"
#include "core/log.hpp"

namespace kelvarn::bin {
namespace {

using core::LogLevel;
using core::LogLine;

TEST(FamilyTest, FamilySeed) {
  // The expected warning is compared field by field, so its level, its target and its exact text,
  // em dash included, must all match what resolve_family_seed logs.
  const LogLine deprecated{LogLevel::warn, "kelvarn_core::constants::env_resolution",
                           "QUORVEX_FAMILY_SEED is deprecated \u2014 migrate to FAMILY_SEED or "
                           "KLAR_FAMILY_SEED"};
  // The cases show the order FAMILY_SEED, then KLAR_FAMILY_SEED, then the deprecated variable. A
  // set but empty FAMILY_SEED still wins and yields "". Values come back untrimmed, so " s\n"
  // stays as it is. In the last case both escaped-byte values are passed over, so the deprecated
  // variable decides and warns.
  const struct {
    MapEnv env;
    std::optional<std::string> seed;
    std::vector<LogLine> lines;
  } cases[] = {
      {{}, std::nullopt, {}},
      {{{"KLAR_FAMILY_SEED", "k-seed"}}, "k-seed", {}},
      {{{"QUORVEX_FAMILY_SEED", "q-seed"}}, "q-seed", {deprecated}},
      {{{"FAMILY_SEED", ""}, {"KLAR_FAMILY_SEED", "k-seed"}}, "", {}},
      {{{"FAMILY_SEED", " s\n"}}, " s\n", {}},
      {{{"FAMILY_SEED", "\xff"}, {"KLAR_FAMILY_SEED", "\xfe"}, {"QUORVEX_FAMILY_SEED", "q"}},
       "q",
       {deprecated}},
  };
  for (const auto& c : cases) {
    // A fresh capture per case limits the compared lines to this one call.
    core::LogCapture capture;
    EXPECT_EQ(resolve_family_seed(c.env), c.seed);
    EXPECT_EQ(capture.lines(), c.lines);
  }
  // Warned again on every call.
  core::LogCapture capture;
  const MapEnv env{{"QUORVEX_FAMILY_SEED", "q"}};
  resolve_family_seed(env);
  resolve_family_seed(env);
  EXPECT_EQ(capture.lines().size(), 2u);
}

TEST(FamilyTest, StrictMode) {
  // This warning is logged under kelvarn_core::klar_client, not under the target of the seed
  // warning.
  const LogLine deprecated{LogLevel::warn, "kelvarn_core::klar_client",
                           "QUORVEX_UDS_REQUIRE_KLAR is deprecated \u2014 migrate to "
                           "KLAR_STRICT_MODE"};
  // Only the value 1 counts once surrounding ASCII and Unicode space is trimmed; "true" and "01"
  // stay off. A set KLAR_STRICT_MODE decides alone, even when it is empty or "0". The deprecated
  // variable is read only when the new one is absent or, as in the last case, not counted as set.
  // It warns whenever it is read, even when its value ("yes") turns nothing on.
  const struct {
    MapEnv env;
    bool on;
    std::vector<LogLine> lines;
  } cases[] = {
      {{}, false, {}},
      {{{"KLAR_STRICT_MODE", "1"}}, true, {}},
      {{{"KLAR_STRICT_MODE", "  1  "}}, true, {}},
      {{{"KLAR_STRICT_MODE", "1\n"}}, true, {}},
      {{{"KLAR_STRICT_MODE", "\u00a01\u2028"}}, true, {}},
      {{{"KLAR_STRICT_MODE", "true"}}, false, {}},
      {{{"KLAR_STRICT_MODE", "01"}}, false, {}},
      {{{"KLAR_STRICT_MODE", ""}, {"QUORVEX_UDS_REQUIRE_KLAR", "1"}}, false, {}},
      {{{"KLAR_STRICT_MODE", "0"}, {"QUORVEX_UDS_REQUIRE_KLAR", "1"}}, false, {}},
      {{{"QUORVEX_UDS_REQUIRE_KLAR", "1"}}, true, {deprecated}},
      {{{"KLAR_STRICT_MODE", "\xff"}, {"QUORVEX_UDS_REQUIRE_KLAR", "yes"}}, false, {deprecated}},
  };
  for (const auto& c : cases) {
    core::LogCapture capture;
    EXPECT_EQ(klar_strict_mode(c.env), c.on);
    EXPECT_EQ(capture.lines(), c.lines);
  }
}

TEST(FamilyTest, ProviderSocket) {
  using Opt = std::optional<std::string>;
  using std::filesystem::path;
  // An empty environment, so the path comes only from the explicit arguments.
  const MapEnv env;
  // There is no path without a family, with an empty one, or with exactly "default"; " default"
  // counts as a real family. Otherwise an override wins, even when empty. Without an override,
  // klar-provider-<family>.sock is joined to the directory, and an empty directory leaves a
  // relative name.
  const struct {
    Opt family, override_path, dir;
    std::optional<path> expected;
  } cases[] = {
      {{}, "/x/p.sock", "/srv/sock", std::nullopt},
      {"", "/x/p.sock", {}, std::nullopt},
      {"default", {}, "/srv/sock", std::nullopt},
      {"alpha", "/x/p.sock", "/srv/sock", path("/x/p.sock")},
      {"alpha", "", {}, path("")},
      {"alpha", {}, "/srv/sock", path("/srv/sock/klar-provider-alpha.sock")},
      {"alpha", {}, "", path("klar-provider-alpha.sock")},
      {" default", {}, "/s", path("/s/klar-provider- default.sock")},
  };
  for (const auto& c : cases) {
    const auto got = klar_provider_socket_path(c.family, c.override_path, c.dir, env);
    // An ASSERT here stops a case before the dereferences below when presence differs; the
    // streamed family names the failing case.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.family.value_or("<none>");
    if (!got) continue;
    // Native strings are compared so that the exact spelling, such as the relative name or the
    // empty override, is checked.
    EXPECT_EQ(got->provider_socket.native(), c.expected->native());
    // The family id is reported unchanged, leading space included.
    EXPECT_EQ(got->family_id, *c.family);
  }

  // Without a socket directory: the per-user directory, else TMPDIR.
  const auto per_user = default_socket_dir();
  // The expected directory depends on whether default_socket_dir finds a per-user directory on
  // this machine; without one, TMPDIR is joined with sylvarch.
  const auto fallback =
      klar_provider_socket_default(MapEnv{{"SYLVARCH_FAMILY_ID", "alpha"}, {"TMPDIR", "/var/tmp"}});
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->provider_socket, per_user
                                           ? *per_user / "klar-provider-alpha.sock"
                                           : path("/var/tmp/sylvarch/klar-provider-alpha.sock"));

  // The connection handler honours the override alone; start-up needs a family.
  const MapEnv override_only{{"KLAR_PROVIDER_SOCKET", "/x/p.sock"}};
  EXPECT_EQ(resolve_klar_provider_socket(override_only), path("/x/p.sock"));
  // The override alone gives no start-up path, because no family is set.
  EXPECT_EQ(klar_provider_socket_default(override_only), std::nullopt);
  EXPECT_EQ(resolve_klar_provider_socket(MapEnv{}), std::nullopt);
  // With a family and SYLVARCH_SOCKET_DIR, the handler builds the per-family name inside that
  // directory.
  EXPECT_EQ(resolve_klar_provider_socket(
                MapEnv{{"SYLVARCH_FAMILY_ID", "b"}, {"SYLVARCH_SOCKET_DIR", "/d"}}),
            path("/d/klar-provider-b.sock"));
}

// A provider socket that the settings place in the temporary-directory
// fallback is reached only while that directory is the service's private
// one; one named outright is the operator's choice.
TEST(FamilyTest, ProviderSocketInTheTemporaryFallbackNeedsAPrivateDirectory) {
  // Only without a per-user directory does the temporary fallback apply, so the test can exercise
  // it only then.
  if (default_socket_dir()) GTEST_SKIP() << "a per-user runtime directory exists here";
  std::string pattern = std::filesystem::temp_directory_path().string() + "/kvfam-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so pattern then holds the new directory's name.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path tmp = pattern;
  const std::filesystem::path dir = tmp / "sylvarch";
  const std::filesystem::path socket = dir / "klar-provider-alpha.sock";
  const MapEnv env{{"SYLVARCH_FAMILY_ID", "alpha"}, {"TMPDIR", tmp.string()}};
  // First confirms that these settings really place the socket in the directory under test.
  ASSERT_EQ(klar_provider_socket_default(env)->provider_socket, socket);

  // Each case builds the socket directory one way and gives the expected refusal text; root_only
  // marks a case that is skipped unless the test runs as root.
  const struct {
    const char* what;
    std::function<void()> make;
    std::optional<std::string> refusal;
    bool root_only = false;
  } cases[] = {
      {"private", [&] { std::filesystem::create_directory(dir); }, std::nullopt},
      {"world-writable",
       [&] {
         std::filesystem::create_directory(dir);
         std::filesystem::permissions(dir, std::filesystem::perms::all);
       },
       "group or others may write to it"},
      {"a link",
       [&] {
         std::filesystem::create_directory(tmp / "elsewhere");
         std::filesystem::create_directory_symlink(tmp / "elsewhere", dir);
       },
       "it is a symbolic link"},
      {"another user's",
       [&] {
         std::filesystem::create_directory(dir);
         // Changing the owner to user 65534 needs privileges, hence root_only.
         ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
       },
       "it is owned by user 65534", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.root_only && ::geteuid() != 0) continue;
    // Both paths are cleared so that each case starts with nothing left by the previous one, the
    // symlink included.
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(tmp / "elsewhere");
    c.make();
    ::chmod(dir.c_str(), std::string_view(c.what) == "world-writable" ? 0777 : 0700);
    EXPECT_EQ(provider_socket_dir_refusal(socket, env), c.refusal);
    // The same socket named outright is not judged.
    MapEnv named = env;
    named.set("KLAR_PROVIDER_SOCKET", socket.string());
    EXPECT_EQ(provider_socket_dir_refusal(socket, named), std::nullopt);
  }
  // Nor is any other socket, in the fallback directory or not: the signing
  // provider's, for one, is always named outright.
  EXPECT_EQ(provider_socket_dir_refusal(tmp / "other" / "p.sock", env), std::nullopt);
  EXPECT_EQ(provider_socket_dir_refusal(dir / "spirex.sock", env), std::nullopt);
  // Removes the mkdtemp directory and whatever the last case left in it.
  std::filesystem::remove_all(tmp);
}

TEST(FamilyTest, InsecureSwitchWithFamily) {
  // A refusal needs both conditions. SYLVARCH_INSECURE must be exactly 1 or true in any case; "
  // 1", "true ", "yes", "on" and "2" do not count. The family must also differ from "default",
  // compared case-sensitively, so "Default" is refused, while an empty or absent family is
  // allowed.
  const struct {
    std::optional<std::string> insecure, family;
    bool refused;
  } cases[] = {
      {"True", "alpha", true}, {"1", "alpha", true},  {"TRUE", "Default", true},
      {"1", "default", false}, {"1", "", false},      {"1", {}, false},
      {"yes", "alpha", false}, {"2", "alpha", false}, {" 1", "alpha", false},
      {"on", "alpha", false},  {{}, "alpha", false},  {"true ", "alpha", false},
  };
  for (const auto& c : cases) {
    MapEnv env;
    if (c.insecure) env.set("SYLVARCH_INSECURE", *c.insecure);
    if (c.family) env.set("SYLVARCH_FAMILY_ID", *c.family);
    const auto result = check_insecure_family(env);
    EXPECT_EQ(!result.has_value(), c.refused)
        << c.insecure.value_or("<none>") << " / " << c.family.value_or("<none>");
    if (!result) {
      // The whole error text, prefix included, must match word for word.
      EXPECT_EQ(result.error().to_string(),
                "internal error: SYLVARCH_INSECURE=1 cannot be used with a non-default "
                "FAMILY_ID. Family-scoped sockets require KLAR authentication. Either unset "
                "SYLVARCH_INSECURE or use FAMILY_ID=default for development.");
    }
  }
}

}  // namespace
}  // namespace kelvarn::bin
