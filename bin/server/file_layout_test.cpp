/*
 * Pins the derived file paths for sample socket paths, covering doubled and trailing separators,
 * hidden names, paths without a file name and bytes that are not UTF-8.
 */
#include "bin/server/file_layout.hpp"

#include <gtest/gtest.h>

namespace kelvarn::bin {
namespace {

// The binary-RPC socket keeps the socket's spelling of its directory, "/a//b" included, and drops
// a trailing slash; "/" and "" have no parent and land in ".".
TEST(FileLayoutTest, BinrpcSocketPathFromStem) {
  const struct {
    std::string_view socket;
    std::string_view binrpc;
  } cases[] = {
      {"/run/user/1000/sylvarch/kelvarn-alpha.sock",
       "/run/user/1000/sylvarch/kelvarn-alpha.binrpc.sock"},
      {"/tmp/x", "/tmp/x.binrpc.sock"},
      {"/tmp/a.b.sock", "/tmp/a.b.binrpc.sock"},
      {"/tmp/.hidden", "/tmp/.hidden.binrpc.sock"},
      {"kelvarn.sock", "kelvarn.binrpc.sock"},
      {"./k.sock", "./k.binrpc.sock"},
      {"/a//b/k.sock/", "/a//b/k.binrpc.sock"},
      {"/tmp/..", "/tmp/kelvarn.binrpc.sock"},  // ".." is no file name
      {"/", "./kelvarn.binrpc.sock"},
      {"", "./kelvarn.binrpc.sock"},
      {"/tmp/\xff.sock", "/tmp/kelvarn.binrpc.sock"},
  };
  for (const auto& c : cases) EXPECT_EQ(binrpc_socket_path(c.socket), c.binrpc) << c.socket;
}

// A path without a file name comes back unchanged, and a leading-dot name such as ".k" is a stem,
// not an extension.
TEST(FileLayoutTest, PidFileReplacesTheExtension) {
  const struct {
    std::string_view socket;
    std::string_view pid;
  } cases[] = {
      {"/run/user/1000/sylvarch/kelvarn.sock", "/run/user/1000/sylvarch/kelvarn.pid"},
      {"/tmp/x", "/tmp/x.pid"},
      {"/tmp/a.b.sock", "/tmp/a.b.pid"},
      {"/tmp/.k", "/tmp/.k.pid"},
      {"k.sock", "k.pid"},
      {"/", "/"},
      {"/tmp/..", "/tmp/.."},
  };
  for (const auto& c : cases) EXPECT_EQ(pid_file_path(c.socket), c.pid) << c.socket;
}

// The socket's own file name plays no part; "kelvarn.sock" has an empty parent, so its links carry
// no directory, while "/" has no parent and gets "./".
TEST(FileLayoutTest, LinksLieInTheSocketDirectory) {
  EXPECT_EQ(socket_link_path("/s/kelvarn.sock", "ledger", std::nullopt), "/s/ledger.sock");
  EXPECT_EQ(socket_link_path("/s/kelvarn.sock", "permanence", "alpha"), "/s/permanence-alpha.sock");
  EXPECT_EQ(socket_link_path("kelvarn.sock", "ledger", std::nullopt), "ledger.sock");
  EXPECT_EQ(socket_link_path("/kelvarn.sock", "ledger", std::nullopt), "/ledger.sock");
  EXPECT_EQ(socket_link_path("/", "ledger", std::nullopt), "./ledger.sock");
}

// Only doubled slashes, "." and a trailing slash collapse; a leading "./", a missing leading slash
// or a ".." each make two paths differ.
TEST(FileLayoutTest, SamePathComparesComponents) {
  const struct {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"/s/ledger.sock", "/s/ledger.sock", true},
      {"/s//ledger.sock", "/s/ledger.sock", true},
      {"/s/./ledger.sock", "/s/ledger.sock", true},
      {"/s/ledger.sock/", "/s/ledger.sock", true},
      {"ledger.sock", "ledger.sock", true},
      {"./ledger.sock", "ledger.sock", false},
      {"/s/ledger.sock", "s/ledger.sock", false},
      {"/s/../s/ledger.sock", "/s/ledger.sock", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace kelvarn::bin
