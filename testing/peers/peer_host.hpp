#pragma once
// What every stand-in on a Unix socket runs on: a listening socket served by a
// thread and an event loop of its own, a count of the connections taken, and
// the messages recorded by the stand-in's per-connection coroutine.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

namespace kelvarn::testing::peers {

class UnixPeerHost {
 public:
  using Socket = asio::local::stream_protocol::socket;
  // Serves one accepted connection on the host's loop until it ends. The host
  // keeps the function until stop(), after every coroutine it started is gone.
  using Serve = std::function<asio::awaitable<void>(Socket socket, UnixPeerHost& host)>;

  // Listens on `socket_path` from construction (a stale socket file there is
  // replaced) and serves every connection through `serve` until stop().
  UnixPeerHost(std::filesystem::path socket_path, Serve serve);
  ~UnixPeerHost();
  UnixPeerHost(const UnixPeerHost&) = delete;
  UnixPeerHost& operator=(const UnixPeerHost&) = delete;

  // Called from the serving coroutines.
  void record(std::string message);
  // Every message recorded so far, in order; empty once stopped.
  std::vector<std::string> messages() const;
  // Connections accepted so far; 0 once stopped.
  std::size_t connections() const;
  // Stops serving, closes every connection and removes the socket file.
  void stop();

 private:
  struct Loop;

  std::filesystem::path path_;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace kelvarn::testing::peers
