#pragma once
// One accept loop for every listener, whatever its socket kind and whatever
// its connections speak: it accepts each connection onto the executor that
// will serve it, pauses briefly after an accept error (a full descriptor
// table would otherwise spin it), and hands the socket to the listener's
// connection handler. Stopping cancels the pending accept; the loop then
// closes the acceptor and sets its done signal.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>

#include "core/runtime/one_shot_signal.hpp"

namespace kelvarn::api::net {

// How a listener names itself in its logs.
struct ListenerLog {
  std::string_view target;            // the log target
  std::string_view accept_error;      // prefix of an accept error's warning
  std::string_view stopped;           // the message logged when the loop ends
  std::string_view connection_kind;   // "JSON-RPC connection", in task failures
};

// The state of one listener. A listener kind derives from it and takes each
// accepted connection in `accepted`.
template <class Protocol>
struct Listener : std::enable_shared_from_this<Listener<Protocol>> {
  using Socket = typename Protocol::socket;
  using Acceptor = typename Protocol::acceptor;

  Listener(const asio::any_io_executor& ex, ListenerLog log_names)
      : executor(ex), acceptor(ex), pause(ex), names(log_names) {}
  virtual ~Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Takes one accepted connection, on the listener's executor; must not
  // block (it spawns the connection's task).
  virtual void accepted(Socket socket) = 0;

  asio::any_io_executor executor;  // a loop run by one thread: no strand needed
  Acceptor acceptor;               // used on the executor only
  asio::steady_timer pause;
  ListenerLog names;
  // Where each accepted connection runs; the listener's own executor when
  // empty. Every executor must belong to a loop run by one thread.
  std::function<asio::any_io_executor()> connection_executor;
  bool stop_requested = false;  // executor only
  core::OneShotSignal done;

  // Asks the accept loop to stop; returns at once, from any thread.
  static void stop(const std::shared_ptr<Listener>& listener);
  static bool is_done(const std::shared_ptr<Listener>& listener) {
    return !listener || listener->done.is_set();
  }
  // Completes when the accept loop has stopped (true), or when the waiting
  // operation is cancelled first (false).
  static asio::awaitable<bool> wait_done(std::shared_ptr<Listener> listener);
};

// Runs the accept loop of a bound, listening acceptor on its executor.
template <class Protocol>
void start_accept_loop(std::shared_ptr<Listener<Protocol>> listener);

// Logs the exception that ended a connection's task, if any.
void log_task_failure(const ListenerLog& log, std::exception_ptr failure);

using TcpListener = Listener<asio::ip::tcp>;
using UnixListener = Listener<asio::local::stream_protocol>;

// Compiled once, in listener.cpp.
extern template struct Listener<asio::ip::tcp>;
extern template struct Listener<asio::local::stream_protocol>;
extern template void start_accept_loop(std::shared_ptr<TcpListener>);
extern template void start_accept_loop(std::shared_ptr<UnixListener>);

}  // namespace kelvarn::api::net
