#pragma once
// Binding a listener's Unix socket at a file-system path.

#include <expected>
#include <memory>
#include <string>
#include <system_error>

#include "api/net/listener.hpp"
#include "api/net/server_error.hpp"

namespace kelvarn::api::net {

// The contexts of a Unix socket's start failures, per listener.
struct UnixSocketContexts {
  std::string directory;  // creating the missing parent directories failed
  std::string stale;      // the file at the path could not be cleared
  std::string bind;       // binding or listening failed
};

// A Unix-socket listener bound at a path; the socket file is removed (when it
// is still a socket) once its handle lets go of it.
struct PathListener : UnixListener {
  PathListener(const asio::any_io_executor& ex, ListenerLog log_names, std::string socket_path)
      : UnixListener(ex, log_names), path(std::move(socket_path)) {}
  void handle_released() override;
  std::string peer_name(const asio::local::stream_protocol::socket& socket) const override;
  std::string path;
};

class PathListenerHandle : public ListenerHandle<asio::local::stream_protocol> {
 public:
  PathListenerHandle() = default;
  explicit PathListenerHandle(std::shared_ptr<PathListener> core)
      : ListenerHandle(std::move(core)) {}

  const std::string& socket_path() const;
};

// Creates the missing parent directories of `path`, removes a stale socket
// left there (any other kind of file fails the start), then binds and listens
// on the listener's acceptor. True when a stale socket was removed.
std::expected<bool, ServerError> bind_unix_socket(PathListener& listener,
                                                  const UnixSocketContexts& contexts);

// Removes the file at `path` when it is a socket. Nothing there is fine; any
// other kind of file is left alone and reported as StreamErrc::not_a_socket.
// Sets `removed` when a socket was removed.
std::error_code remove_stale_socket(const std::string& path, bool& removed);

}  // namespace kelvarn::api::net
