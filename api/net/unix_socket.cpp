/*
 * Prepares and binds a Unix-socket listener at a file-system path, and removes its socket file
 * afterwards. bind_unix_socket validates the path, creates the parent directories, clears a stale
 * socket through remove_stale_socket, and only then opens, binds and listens on the acceptor. Each
 * failure becomes ServerError::bind carrying the matching context from UnixSocketContexts.
 * PathListener calls remove_stale_socket again once its handle lets go, so the file is removed
 * only while it is still a socket.
 */
#include "api/net/unix_socket.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <asio/local/stream_protocol.hpp>

#include "api/net/stream_io.hpp"

namespace kelvarn::api::net {
namespace {

// Longest path a sockaddr_un holds with its terminating NUL.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

std::error_code last_errno() {
  // Meaningful only when called right after the failing system call, before anything else can
  // change errno.
  return {errno, std::generic_category()};
}

}  // namespace

std::error_code remove_stale_socket(const std::string& path, bool& removed) {
  removed = false;
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the path counts as no socket and is
  // refused. A missing file is success with removed left false.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::error_code{} : last_errno();
  if (!S_ISSOCK(st.st_mode)) return make_error_code(StreamErrc::not_a_socket);
  // The file vanishing between lstat and unlink is also success, but removed stays false.
  if (::unlink(path.c_str()) != 0) return errno == ENOENT ? std::error_code{} : last_errno();
  removed = true;
  return {};
}

void PathListener::handle_released() {
  bool removed = false;
  (void)remove_stale_socket(path, removed);
}

std::string PathListener::peer_name(const asio::local::stream_protocol::socket&) const {
  return fmt::format("a client of {}", path);
}

const std::string& PathListenerHandle::socket_path() const {
  // A static empty string lets a reference be returned when the handle holds no listener.
  static const std::string none;
  return core() ? static_cast<const PathListener&>(*core()).path : none;
}

std::expected<bool, ServerError> bind_unix_socket(PathListener& listener,
                                                  const UnixSocketContexts& contexts) {
  const std::string& path = listener.path;
  // An empty path would bind an automatic abstract name, one with a NUL would
  // name another file than the one prepared.
  if (path.empty() || path.find('\0') != std::string::npos) {
    return std::unexpected(
        ServerError::bind(contexts.bind, std::make_error_code(std::errc::invalid_argument)));
  }
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(ServerError::bind(contexts.directory, ec));
  }
  bool removed = false;
  if (auto ec = remove_stale_socket(path, removed)) {
    return std::unexpected(ServerError::bind(contexts.stale, ec));
  }
  // One byte of sun_path is kept for the terminating NUL. With Linux's 108-byte sun_path, paths of
  // up to 107 bytes bind.
  if (path.size() > kMaxSocketPath) {
    return std::unexpected(
        ServerError::bind(contexts.bind, std::make_error_code(std::errc::filename_too_long)));
  }
  std::error_code ec;
  const asio::local::stream_protocol::endpoint endpoint(path);
  // Each step runs only if the previous one succeeded, so ec holds the first failure, reported
  // with the bind context.
  listener.acceptor.open(endpoint.protocol(), ec);
  if (!ec) listener.acceptor.bind(endpoint, ec);
  if (!ec) listener.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ServerError::bind(contexts.bind, ec));
  // True tells the caller a stale socket was replaced.
  return removed;
}

}  // namespace kelvarn::api::net
