/*
 * Builds the paths of the service's own JSON-RPC socket and of the LattixAPI socket. The resolve_
 * functions read variables through env_as_set and pass them to socket_path_from_parts and
 * lattix_socket_path, which hold the precedence. Without a runtime directory, the own socket falls
 * back to /run/user/{uid}, found from a once-cached read of /proc/self/status, then to TMPDIR or
 * /tmp. private_dir_refusal separately vets a directory with lstat.
 */
#include "bin/config/socket_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace kelvarn::bin {

namespace {

constexpr std::string_view kServiceName = "kelvarn";
constexpr std::string_view kFamilyDir = "sylvarch";

}  // namespace

std::filesystem::path resolve_socket_path(const Env& env) {
  return socket_path_from_parts(env_as_set(env, "KELVARN_SOCKET"),
                                env_as_set(env, "SYLVARCH_FAMILY_ID"),
                                env_as_set(env, "XDG_RUNTIME_DIR"), env);
}

std::filesystem::path socket_path_from_parts(const std::optional<std::string>& override_path,
                                             const std::optional<std::string>& family_id,
                                             const std::optional<std::string>& runtime_dir,
                                             const Env& env) {
  // An empty override is still set, so it yields an empty path rather than falling through.
  if (override_path) return std::filesystem::path(*override_path);
  const auto family = named_family(family_id);
  // Family "alpha" gives "kelvarn-alpha.sock"; unset, "" and "default" all give "kelvarn.sock".
  const std::string file_name = family ? fmt::format("{}-{}.sock", kServiceName, *family)
                                       : fmt::format("{}.sock", kServiceName);
  std::filesystem::path dir;
  if (runtime_dir) {
    // An empty runtime directory is still set and yields the relative "sylvarch", with no further
    // fallback.
    dir = std::filesystem::path(*runtime_dir) / kFamilyDir;
  } else if (auto fallback = default_socket_dir()) {
    dir = std::move(*fallback);
  } else {
    dir = temp_dir(env) / kFamilyDir;
  }
  return dir / file_name;
}

std::optional<std::filesystem::path> socket_dir_for_uid(const std::optional<std::string>& uid) {
  if (!uid) return std::nullopt;
  const std::filesystem::path run_dir = fmt::format("/run/user/{}", *uid);
  std::error_code ec;
  const auto status = std::filesystem::status(run_dir, ec);
  // Either a status error or a not_found type gives nothing; status follows links.
  if (ec || status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  return run_dir / kFamilyDir;
}

std::optional<std::filesystem::path> default_socket_dir() {
  return socket_dir_for_uid(current_uid());
}

std::optional<std::string> uid_from_status(std::string_view status) {
  while (!status.empty()) {
    const auto end = status.find('\n');
    std::string_view line = status.substr(0, end);
    // A last line without a line feed is still read, and the loop then ends on the empty
    // remainder.
    status = end == std::string_view::npos ? std::string_view() : status.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("Uid:")) continue;
    std::istringstream pieces{std::string(line)};
    std::string piece;
    // The first piece is the "Uid:" label, so the second is the first id. A matching line without
    // one ends the search with nothing, even if later lines start with "Uid:".
    if (pieces >> piece && pieces >> piece) return piece;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> current_uid() {
  static std::once_flag once;
  static std::optional<std::string> uid;
  // Concurrent first callers wait for the one read, and any early return leaves uid empty for the
  // rest of the process.
  std::call_once(once, [] {
    std::ifstream file("/proc/self/status", std::ios::binary);
    if (!file) return;
    std::ostringstream text;
    text << file.rdbuf();
    if (!file.good() && !file.eof()) return;
    const std::string status = std::move(text).str();
    // Status text that is not valid UTF-8 yields no id rather than a parse of its lines.
    if (!is_valid_utf8(status)) return;
    uid = uid_from_status(status);
  });
  return uid;
}

std::filesystem::path temp_dir(const Env& env) {
  if (auto dir = env.raw("TMPDIR")) return std::filesystem::path(std::move(*dir));
  return "/tmp";
}

std::optional<std::filesystem::path> resolve_lattix_socket(const Env& env) {
  return lattix_socket_path(env_as_set(env, "SYLVARCH_LATTIX_API_SOCKET"),
                            env_as_set(env, "XDG_RUNTIME_DIR"),
                            env_as_set(env, "SYLVARCH_FAMILY_ID"));
}

std::optional<std::filesystem::path> lattix_socket_path(
    const std::optional<std::string>& override_path, const std::optional<std::string>& runtime_dir,
    const std::optional<std::string>& family_id) {
  if (override_path) return std::filesystem::path(*override_path);
  if (!runtime_dir) return std::nullopt;
  // value_or applies only when the id is unset, so an empty id gives "lattix-api-.sock".
  return std::filesystem::path(fmt::format("{}/{}/lattix-api-{}.sock", *runtime_dir, kFamilyDir,
                                           family_id.value_or("default")));
}

std::filesystem::path listener_socket_path(const ServerOptions& options,
                                           const std::optional<core::TransportEndpoint>& endpoint,
                                           const Env& env) {
  if (endpoint) {
    // A TCP endpoint falls through to the option and environment, as if no endpoint were given.
    if (const auto* uds = std::get_if<core::TransportEndpoint::Uds>(&endpoint->value)) {
      return std::filesystem::path(uds->path);
    }
  }
  if (options.socket) return std::filesystem::path(*options.socket);
  return resolve_socket_path(env);
}

std::optional<std::string> private_dir_refusal(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat does not follow a final link, so a link is reported as one instead of as its target.
  if (::lstat(dir.c_str(), &st) != 0) {
    return fmt::format("cannot inspect it: {}", std::error_code(errno, std::generic_category()).message());
  }
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a directory";
  if (st.st_uid != ::geteuid()) return fmt::format("it is owned by user {}", st.st_uid);
  // Only write bits matter: mode 0755 passes, while 0775 or 0757 is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "group or others may write to it";
  return std::nullopt;
}

}  // namespace kelvarn::bin
