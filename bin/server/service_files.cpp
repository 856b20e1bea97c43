/*
 * Creates and removes the pid file and the two socket links beside the socket, running each
 * filesystem step as a job on the blocking pool so the calling loop never waits on disk.
 * create_service_files writes the pid file first, then the domain link and the legacy link through
 * the shared create_link, which takes its log wording from a LinkLines table. Each step records
 * its path in ServiceFiles only when it succeeds, and remove_service_files later unlinks just
 * those recorded paths. temp_fallback_socket_dir and prepare_private_dir decide on and check the
 * temporary directory used when nothing else names the socket's place.
 */
#include "bin/server/service_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "bin/config/socket_paths.hpp"
#include "bin/server/console_output.hpp"
#include "bin/server/file_layout.hpp"
#include "bin/server/runtime.hpp"
#include "core/log_targets.hpp"
#include "core/runtime/blocking.hpp"

namespace kelvarn::bin {

namespace {

// Reads errno at once, so it must be called right after the failing system call, before anything
// else can change errno.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Creates or truncates the file without following a link at its place.
std::error_code write_pid_file(const std::string& path, const std::string& content) {
  // O_NOFOLLOW makes open fail when the last component is a symbolic link, so a link planted at
  // the pid path is neither followed nor written through. The umask further narrows mode 0644.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return last_error();
  auto written = write_all(fd, content);
  // The descriptor is closed before any error is returned, so it never leaks. A write error takes
  // precedence over a close error.
  const int closed = ::close(fd);
  if (!written) return written.error();
  if (closed != 0) return last_error();
  return {};
}

// Replaces whatever non-directory is at `link` by a link to `target`.
std::error_code make_socket_link(const std::string& link, const std::string& target) {
  struct stat st {};
  // A failed lstat means nothing is there, so no unlink is attempted. An unlink failure is ignored
  // because symlink then reports it. A directory is kept, so symlink fails with EEXIST.
  if (::lstat(link.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) (void)::unlink(link.c_str());
  if (::symlink(target.c_str(), link.c_str()) != 0) return last_error();
  return {};
}

struct LinkLines {
  std::string_view word;
  std::string_view join_error;
  std::string_view create_error;
  std::string_view created;
};

// The word picks the link's name through socket_link_path. The texts are runtime format strings:
// the join error takes one argument, the failure takes link and reason, and the success line takes
// link and target.
constexpr LinkLines kDomainLink{"ledger", "Symlink creation join error: {}",
                                "Could not create domain symlink {}: {}",
                                "Domain symlink: {} → {}"};
constexpr LinkLines kLegacyLink{"permanence", "Legacy symlink creation join error: {}",
                                "Could not create legacy symlink {}: {}",
                                "Legacy symlink: {} → {}"};

asio::awaitable<std::optional<std::string>> create_link(
    asio::thread_pool& pool, const LinkLines& lines, const std::string& socket_path,
    const std::optional<std::string>& family, const std::optional<std::string>& unusable_dir) {
  std::string link = socket_link_path(socket_path, lines.word, family);
  // A link named exactly like the socket would replace the socket itself, so it is skipped without
  // a log line.
  if (same_path(link, socket_path)) co_return std::nullopt;
  if (unusable_dir) {
    core::logs::service().warn(fmt::runtime(lines.create_error), link, *unusable_dir);
    co_return std::nullopt;
  }
  auto job = [link, socket_path] { return make_socket_link(link, socket_path); };
  // There are two levels of failure. The outer result fails when the job could not be run or
  // joined, and the inner error_code is make_socket_link's filesystem error.
  auto outcome = co_await core::run_blocking(pool, std::move(job));
  if (!outcome) {
    core::logs::service().warn(fmt::runtime(lines.join_error), outcome.error().what);
    co_return std::nullopt;
  }
  if (*outcome) {
    core::logs::service().warn(fmt::runtime(lines.create_error), link, outcome->message());
    co_return std::nullopt;
  }
  core::logs::service().info(fmt::runtime(lines.created), link, socket_path);
  co_return link;
}

}  // namespace

asio::awaitable<ServiceFiles> create_service_files(asio::thread_pool& pool,
                                                   const std::string& socket_path, const Env& env,
                                                   const std::optional<std::string>& unusable_dir) {
  ServiceFiles files;
  std::string pid_path = pid_file_path(socket_path);
  // With an unusable directory nothing is touched, and that reason takes the place of the system
  // error in the warning.
  if (unusable_dir) {
    core::logs::service().warn("Could not write PID file {}: {}", pid_path, *unusable_dir);
  } else {
    std::string content = fmt::format("{}", ::getpid());
    auto job = [pid_path, content] { return write_pid_file(pid_path, content); };
    auto outcome = co_await core::run_blocking(pool, std::move(job));
    if (!outcome) {
      core::logs::service().warn("PID file write join error: {}", outcome.error().what);
    } else if (*outcome) {
      core::logs::service().warn("Could not write PID file {}: {}", pid_path, outcome->message());
    } else {
      core::logs::service().debug("PID file written: {}", pid_path);
      files.pid_file = std::move(pid_path);
    }
  }

  // named_family turns the optional SYLVARCH_FAMILY_ID into the family part of the link names.
  // Family alpha gives ledger-alpha.sock, and no family gives ledger.sock.
  const auto family = named_family(env_as_set(env, "SYLVARCH_FAMILY_ID"));
  files.domain_link = co_await create_link(pool, kDomainLink, socket_path, family, unusable_dir);
  files.legacy_link = co_await create_link(pool, kLegacyLink, socket_path, family, unusable_dir);
  co_return files;
}

asio::awaitable<void> remove_service_files(asio::thread_pool& pool, const ServiceFiles& files) {
  // The outcome, even a failed job, changes nothing.
  auto job = [files] {
    // Links are removed before the pid file. Paths that were never recorded are skipped, so a file
    // the service did not create stays.
    for (const auto* path : {&files.domain_link, &files.legacy_link, &files.pid_file}) {
      if (*path) (void)::unlink((*path)->c_str());
    }
  };
  (void)co_await core::run_blocking(pool, std::move(job));
}

std::optional<std::filesystem::path> temp_fallback_socket_dir(
    const ServerOptions& options, const std::optional<core::TransportEndpoint>& endpoint,
    const Env& env) {
  // A Unix-socket transport endpoint names the socket path itself, so there is no fallback.
  if (endpoint && std::holds_alternative<core::TransportEndpoint::Uds>(endpoint->value)) {
    return std::nullopt;
  }
  if (options.socket || env_as_set(env, "KELVARN_SOCKET") || env_as_set(env, "XDG_RUNTIME_DIR") ||
      default_socket_dir()) {
    return std::nullopt;
  }
  // With TMPDIR set to a directory d, temp_dir gives d, and the result is d/sylvarch.
  return temp_dir(env) / "sylvarch";
}

std::optional<std::string> prepare_private_dir(const std::filesystem::path& dir) {
  if (dir.has_parent_path()) {
    std::error_code ignored;
    // Errors creating the parent are ignored, because mkdir below reports whatever matters.
    std::filesystem::create_directories(dir.parent_path(), ignored);
  }
  // EEXIST is accepted because whatever already stands there is judged by private_dir_refusal,
  // whether it is a link, a file or a directory.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fmt::format("cannot create it: {}", last_error().message());
  }
  return private_dir_refusal(dir);
}

}  // namespace kelvarn::bin
