#pragma once
// What the service process runs on: one io_context served by one thread per
// CPU, a separate pool for blocking work, and the tasks that serve until the
// process ends.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "api/net/connections.hpp"
#include "core/runtime/gate.hpp"
#include "core/runtime/one_shot_signal.hpp"

namespace kelvarn::api::net {
struct ConnectionSettings;
}  // namespace kelvarn::api::net

namespace kelvarn::bin {

// Tasks that serve until the process ends (the TCP servers): the service
// itself never joins them. Each runs inside the service's gate, so that the
// shutdown waits for it with the connections.
class BackgroundTasks {
 public:
  using EndHandler = std::function<void(std::exception_ptr)>;

  explicit BackgroundTasks(std::shared_ptr<core::Gate> gate);
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Set when the process ends; a task watches it and then returns.
  const std::shared_ptr<core::OneShotSignal>& process_ending() const { return process_ending_; }

  // Runs `task` on `io` inside the gate; `on_end` is called once when it
  // ends, with the exception that ended it, if any. Nothing runs once the
  // gate is closed.
  void spawn(asio::io_context& io, asio::awaitable<void> task, EndHandler on_end);

  // Sets process_ending(): the tasks end and leave the gate.
  void end() { process_ending_->set(); }

 private:
  std::shared_ptr<core::Gate> gate_;
  std::shared_ptr<core::OneShotSignal> process_ending_;
};

// One event loop per worker thread. Each connection is handed to one loop
// and stays there, so serving a request never wakes another thread; work
// crosses loops only where tasks meet (the service lock). The primary loop
// takes no connection: the accept loops and the service's own tasks never
// wait behind a connection's work.
class IoPool {
 public:
  // `connection_loops` loops for connections (at least one), and the primary.
  explicit IoPool(std::size_t connection_loops);
  // Tasks left on one loop hold objects of another (an accepted socket, a
  // listener), so every loop is shut down, destroying what it still holds,
  // before any loop is destroyed.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  std::size_t size() const { return loops_.size(); }
  asio::io_context& loop(std::size_t i) { return *loops_[i]; }
  // The loop that runs the service's own tasks (start-up, accept loops,
  // timers of the main wait).
  asio::io_context& primary() { return *loops_.front(); }
  // The connection loops in turn, for new connections.
  asio::any_io_executor next();

 private:
  struct Loop : asio::io_context {
    using io_context::io_context;
    void shut_down() { shutdown(); }
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
};

// Sets a listener to hand its connections to `loops` in turn, and to enter
// them in `connections`, as every listener of the service does.
void share_connections(api::net::ConnectionSettings& settings, IoPool& loops,
                       std::shared_ptr<api::net::ConnectionRegistry> connections);

struct Runtime {
  asio::io_context& io;  // the pool's primary loop
  asio::thread_pool& blocking;
  // One thread that builds and frees the values of very large messages.
  asio::thread_pool& values;
  BackgroundTasks& background;
  IoPool& loops;
  // Every connection of every listener, inside the gate that the background
  // tasks enter too.
  std::shared_ptr<api::net::ConnectionRegistry> connections;
};

}  // namespace kelvarn::bin
