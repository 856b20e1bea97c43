/*
 * Tests the service files in a fresh directory per test. They cover creation and removal of the
 * pid file and links, warnings without records when the places are taken, the unusable-directory
 * path, the private-directory checks and the fallback decision. SetUp makes the directory with
 * mkdtemp and raises logging to trace so debug and info lines reach LogCapture, and TearDown
 * restores the log levels and deletes the directory. run_sync drives each coroutine to completion
 * on a one-thread blocking pool.
 */
#include "bin/server/service_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bin/config/socket_paths.hpp"
#include "core/log.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::bin {
namespace {

namespace fs = std::filesystem;
using kelvarn::testing::run_sync;

class ServiceFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is
    // passed and then kept as the directory.
    std::string pattern = ::testing::TempDir() + "kelvarn-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    core::set_default_level(core::LogLevel::trace);
  }
  void TearDown() override {
    core::reset_log_levels();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  static std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  // One thread is enough, because the code under test awaits each blocking job before starting the
  // next.
  asio::thread_pool pool_{1};
};

TEST_F(ServiceFilesTest, CreatesAndRemovesWhatItRecorded) {
  const std::string socket = path("kelvarn.sock");
  // Left over from an earlier run: a stale link and a regular file.
  fs::create_symlink("/nowhere", path("ledger-alpha.sock"));
  { std::ofstream(path("permanence-alpha.sock")) << "old"; }
  // Family alpha adds -alpha to both link names, so the new links land on the leftovers and must
  // replace them.
  const MapEnv env{{"SYLVARCH_FAMILY_ID", "alpha"}};

  core::LogCapture capture;
  const ServiceFiles files = run_sync(create_service_files(pool_, socket, env, std::nullopt));
  EXPECT_EQ(files.pid_file, path("kelvarn.pid"));
  EXPECT_EQ(files.domain_link, path("ledger-alpha.sock"));
  EXPECT_EQ(files.legacy_link, path("permanence-alpha.sock"));
  EXPECT_EQ(read_file(path("kelvarn.pid")), fmt::format("{}", ::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat(path("kelvarn.pid").c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 here and restored on the next
  // line. The expected mode is 0644 without the umask bits: umask 022 keeps 0644, and umask 077
  // gives 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  // Both links point at the socket path exactly as it was passed in.
  EXPECT_EQ(fs::read_symlink(path("ledger-alpha.sock")), socket);
  EXPECT_EQ(fs::read_symlink(path("permanence-alpha.sock")), socket);
  EXPECT_TRUE(
      capture.contains(core::LogLevel::info, "kelvarn",
                       fmt::format("Domain symlink: {} → {}", path("ledger-alpha.sock"), socket)));
  EXPECT_TRUE(capture.contains(
      core::LogLevel::info, "kelvarn",
      fmt::format("Legacy symlink: {} → {}", path("permanence-alpha.sock"), socket)));

  run_sync(remove_service_files(pool_, files));
  // An empty directory shows that the leftovers were replaced rather than kept, and that every
  // recorded path was removed.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(ServiceFilesTest, FailuresAreWarningsAndNothingIsRecorded) {
  // The socket is itself named like the domain link: that link is skipped.
  const std::string socket = path("ledger.sock");
  // A link at the pid file's place is not followed; a directory at the legacy
  // link's place cannot be replaced.
  fs::create_symlink(path("elsewhere"), path("ledger.pid"));
  // symlink cannot replace a directory, so the legacy link fails with File exists.
  fs::create_directory(path("permanence.sock"));

  core::LogCapture capture;
  // With no family set, the links are ledger.sock and permanence.sock, and the pid path ledger.pid
  // comes from the socket name.
  const ServiceFiles files = run_sync(create_service_files(pool_, socket, MapEnv{}, std::nullopt));
  EXPECT_EQ(files.pid_file, std::nullopt);
  EXPECT_EQ(files.domain_link, std::nullopt);
  EXPECT_EQ(files.legacy_link, std::nullopt);
  // The planted link's target is still absent, so the pid write did not follow the link.
  EXPECT_FALSE(fs::exists(path("elsewhere")));
  // Only the text up to the colon is given, so the system's wording for the refused open is not
  // pinned.
  EXPECT_TRUE(capture.contains(core::LogLevel::warn, "kelvarn",
                               fmt::format("Could not write PID file {}: ", path("ledger.pid"))));
  EXPECT_TRUE(capture.contains(
      core::LogLevel::warn, "kelvarn",
      fmt::format("Could not create legacy symlink {}: File exists", path("permanence.sock"))));
  // The domain link equals the socket path, so it produces no success line.
  EXPECT_FALSE(capture.contains(core::LogLevel::info, "kelvarn", "Domain symlink"));

  run_sync(remove_service_files(pool_, files));
  // Nothing was recorded, so removal leaves the planted link and directory in place.
  EXPECT_TRUE(fs::is_symlink(path("ledger.pid")));
  EXPECT_TRUE(fs::is_directory(path("permanence.sock")));
}

TEST_F(ServiceFilesTest, UnusableDirectoryCreatesNothing) {
  core::LogCapture capture;
  const ServiceFiles files = run_sync(
      create_service_files(pool_, path("k.sock"), MapEnv{}, "socket directory x is not used"));
  EXPECT_EQ(files.pid_file, std::nullopt);
  EXPECT_EQ(files.domain_link, std::nullopt);
  EXPECT_EQ(files.legacy_link, std::nullopt);
  // The reason is free text that only appears in each warning.
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_TRUE(capture.contains(
      core::LogLevel::warn, "kelvarn",
      fmt::format("Could not write PID file {}: socket directory x is not used", path("k.pid"))));
}

TEST_F(ServiceFilesTest, PrivateDirectoryChecks) {
  const fs::path fresh = dir_ / "new" / "sylvarch";
  // create_directories makes the missing parent new, then mkdir makes sylvarch with 0700.
  EXPECT_EQ(prepare_private_dir(fresh), std::nullopt);
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(prepare_private_dir(fresh), std::nullopt);  // existing and fine

  fs::create_directory(dir_ / "shared");
  fs::permissions(dir_ / "shared", fs::perms::owner_all | fs::perms::group_all);
  // Group write alone is enough to be refused.
  EXPECT_EQ(prepare_private_dir(dir_ / "shared"), "group or others may write to it");

  fs::create_directory_symlink(fresh, dir_ / "link");
  // The link points at a valid private directory, yet it is refused for being a link.
  EXPECT_EQ(prepare_private_dir(dir_ / "link"), "it is a symbolic link");

  { std::ofstream(path("file")) << "x"; }
  EXPECT_EQ(prepare_private_dir(dir_ / "file"), "it is not a directory");

  // Only root can give a directory to another owner, so this case runs only then. The reason names
  // the owner's numeric uid.
  if (::geteuid() == 0) {
    fs::create_directory(dir_ / "foreign");
    ASSERT_EQ(::chown((dir_ / "foreign").c_str(), 65534, 65534), 0);
    EXPECT_EQ(prepare_private_dir(dir_ / "foreign"), "it is owned by user 65534");
  }
}

TEST_F(ServiceFilesTest, TemporaryFallbackOnlyWhenNothingElseGivesThePath) {
  ServerOptions with_socket;
  with_socket.socket = "/s.sock";
  const core::TransportEndpoint uds{core::TransportEndpoint::Uds{"/u.sock"}};
  const MapEnv plain{{"TMPDIR", dir_.string()}};
  // Whether a /run/user directory exists depends on the machine, so the last expectation branches
  // on it.
  const bool run_user_dir = default_socket_dir().has_value();
  EXPECT_EQ(temp_fallback_socket_dir(with_socket, std::nullopt, plain), std::nullopt);
  // A default ServerOptions has no socket option, so only the endpoint rules out the fallback
  // here.
  EXPECT_EQ(temp_fallback_socket_dir({}, uds, plain), std::nullopt);
  EXPECT_EQ(temp_fallback_socket_dir({}, std::nullopt,
                                     MapEnv{{"TMPDIR", dir_.string()}, {"KELVARN_SOCKET", "/k"}}),
            std::nullopt);
  EXPECT_EQ(temp_fallback_socket_dir({}, std::nullopt,
                                     MapEnv{{"TMPDIR", dir_.string()}, {"XDG_RUNTIME_DIR", "/r"}}),
            std::nullopt);
  const auto fallback = temp_fallback_socket_dir({}, std::nullopt, plain);
  if (run_user_dir) {
    EXPECT_EQ(fallback, std::nullopt);
  } else {
    EXPECT_EQ(fallback, dir_ / "sylvarch");
  }
}

}  // namespace
}  // namespace kelvarn::bin
