/*
 * Checks the socket-path functions with fixed parts and MapEnv environments. Tests that depend on
 * the machine take their expectation from default_socket_dir(), so they hold whether or not
 * /run/user/{uid} exists. Paths are compared through native() to catch textual differences.
 */
#include "bin/config/socket_paths.hpp"

#include <gtest/gtest.h>

namespace kelvarn::bin {
namespace {

using Opt = std::optional<std::string>;
using std::filesystem::path;

TEST(SocketPathsTest, OwnSocketPath) {
  // The environment stays empty because in every case below either the override wins or a runtime
  // directory is set (even ""), so temp_dir is never reached.
  const MapEnv env;
  const struct {
    Opt override_path, family, runtime;
    path expected;
  } cases[] = {
      {"/tmp/x.sock", "alpha", "/run/user/1000", "/tmp/x.sock"},
      {"", {}, {}, ""},
      {"rel.sock", {}, {}, "rel.sock"},
      {{}, {}, "/run/user/1000", "/run/user/1000/sylvarch/kelvarn.sock"},
      {{}, "", "/run/user/1000", "/run/user/1000/sylvarch/kelvarn.sock"},
      {{}, "default", "/run/user/1000", "/run/user/1000/sylvarch/kelvarn.sock"},
      {{}, "alpha", "/run/user/1000", "/run/user/1000/sylvarch/kelvarn-alpha.sock"},
      {{}, "Default", "/run/user/1000", "/run/user/1000/sylvarch/kelvarn-Default.sock"},
      {{}, {}, "/run/user/1000/", "/run/user/1000/sylvarch/kelvarn.sock"},
      {{}, {}, "", "sylvarch/kelvarn.sock"},
  };
  // The native() comparison checks exact text: a runtime directory ending in a slash still gives
  // one slash, since path's / operator adds none after an existing one.
  for (const auto& c : cases) {
    EXPECT_EQ(socket_path_from_parts(c.override_path, c.family, c.runtime, env).native(),
              c.expected.native());
  }
  EXPECT_EQ(resolve_socket_path(MapEnv{{"KELVARN_SOCKET", "/x"}, {"XDG_RUNTIME_DIR", "/r"}}),
            path("/x"));
  // An override that is not valid UTF-8 counts as unset, so the family and runtime directory
  // decide.
  EXPECT_EQ(
      resolve_socket_path(MapEnv{
          {"KELVARN_SOCKET", "\xff"}, {"XDG_RUNTIME_DIR", "/r"}, {"SYLVARCH_FAMILY_ID", "beta"}}),
      path("/r/sylvarch/kelvarn-beta.sock"));
}

// Without a runtime directory: the per-user directory when /run/user/{uid}
// exists on this machine, else TMPDIR (even empty), else /tmp.
TEST(SocketPathsTest, FallbackDirectories) {
  const auto per_user = default_socket_dir();
  const auto expect = [&](const Env& env, path tmp_based) {
    const path expected = per_user ? *per_user / "kelvarn.sock" : tmp_based;
    EXPECT_EQ(resolve_socket_path(env).native(), expected.native());
  };
  expect(MapEnv{}, "/tmp/sylvarch/kelvarn.sock");
  expect(MapEnv{{"TMPDIR", "/var/tmp"}}, "/var/tmp/sylvarch/kelvarn.sock");
  // An empty TMPDIR leaves a relative path instead of falling back to /tmp.
  expect(MapEnv{{"TMPDIR", ""}}, "sylvarch/kelvarn.sock");
  // TMPDIR is read raw, so bytes that are not UTF-8 still reach the path.
  expect(MapEnv{{"TMPDIR", "/t\xff"}}, "/t\xff/sylvarch/kelvarn.sock");
}

TEST(SocketPathsTest, UserIdFromStatusFile) {
  EXPECT_EQ(uid_from_status("Name:\tkelvarn\nUid:\t1000\t1001\t1002\t1003\nGid:\t5\t5\t5\t5\n"),
            "1000");
  // Only the first "Uid:" line counts, and its trailing carriage return does not end up in the id.
  EXPECT_EQ(uid_from_status("Uid:\t7\t7\t7\t7\r\nUid:\t8\n"), "7");
  EXPECT_EQ(uid_from_status("Uid:  abc\n"), "abc");
  // A bare "Uid:" line ends the search with nothing; the later line is never consulted.
  EXPECT_EQ(uid_from_status("Uid:\nUid:\t8\n"), std::nullopt);
  EXPECT_EQ(uid_from_status("Name:\tx\nGid:\t1\n"), std::nullopt);
  EXPECT_EQ(uid_from_status(" Uid:\t1\n"), std::nullopt);
  // The real status file of this process has a user id; later calls agree.
  EXPECT_TRUE(current_uid().has_value());
  EXPECT_EQ(current_uid(), current_uid());
}

TEST(SocketPathsTest, PerUserDirectoryOnlyNeedsToExist) {
  EXPECT_EQ(socket_dir_for_uid(std::nullopt), std::nullopt);
  // A non-numeric id names no existing directory under /run/user, so nothing is returned.
  EXPECT_EQ(socket_dir_for_uid("no-such-user-kelvarn"), std::nullopt);
  // The id is not checked to be a number; the directory only has to exist.
  EXPECT_EQ(socket_dir_for_uid("../../tmp"), path("/run/user/../../tmp/sylvarch"));
}

TEST(SocketPathsTest, LattixSocketPath) {
  const struct {
    Opt override_path, runtime, family;
    std::optional<path> expected;
  } cases[] = {
      {"/o.sock", {}, {}, path("/o.sock")},
      {"", "/r", "alpha", path("")},
      {{}, "/run/user/1000", {}, path("/run/user/1000/sylvarch/lattix-api-default.sock")},
      {{}, "/run/user/1000", "alpha", path("/run/user/1000/sylvarch/lattix-api-alpha.sock")},
      {{}, "/run/user/1000", "", path("/run/user/1000/sylvarch/lattix-api-.sock")},
      {{}, "/run/user/1000", "default", path("/run/user/1000/sylvarch/lattix-api-default.sock")},
      {{}, "", {}, path("/sylvarch/lattix-api-default.sock")},
      {{}, "/r/", {}, path("/r//sylvarch/lattix-api-default.sock")},
      {{}, {}, "alpha", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = lattix_socket_path(c.override_path, c.runtime, c.family);
    // path equality compares elements, so "/r//x" would equal "/r/x"; the native() check below
    // catches the doubled slash.
    EXPECT_EQ(got, c.expected) << c.expected.value_or("<none>");
    if (got && c.expected) {
      EXPECT_EQ(got->native(), c.expected->native());
    }
  }
  // Without XDG_RUNTIME_DIR the LattixAPI path has no fallback, whatever the family.
  EXPECT_EQ(resolve_lattix_socket(MapEnv{{"SYLVARCH_FAMILY_ID", "alpha"}}), std::nullopt);
  EXPECT_EQ(resolve_lattix_socket(MapEnv{{"XDG_RUNTIME_DIR", "/r"}, {"SYLVARCH_FAMILY_ID", "a"}}),
            path("/r/sylvarch/lattix-api-a.sock"));
}

TEST(SocketPathsTest, ListenerSocketPathPrecedence) {
  const MapEnv env{{"KELVARN_SOCKET", "/env.sock"}};
  const std::optional<core::TransportEndpoint> uds{
      core::TransportEndpoint{core::TransportEndpoint::Uds{"/endpoint.sock"}}};
  const std::optional<core::TransportEndpoint> tcp{
      core::TransportEndpoint{core::TransportEndpoint::Tcp{"::1", 1}}};
  const ServerOptions with_socket{.socket = "/option.sock"};
  EXPECT_EQ(listener_socket_path(with_socket, uds, env), path("/endpoint.sock"));
  // A TCP endpoint gives no path, so the --socket option wins over KELVARN_SOCKET.
  EXPECT_EQ(listener_socket_path(with_socket, tcp, env), path("/option.sock"));
  EXPECT_EQ(listener_socket_path(ServerOptions{}, tcp, env), path("/env.sock"));
}

}  // namespace
}  // namespace kelvarn::bin
