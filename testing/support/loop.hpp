#pragma once
// Test support for the coroutine primitives: a timer sleep, how a spawned task
// ended, and an io_context served by a thread of its own.

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

namespace asio {
class io_context;
}

namespace kelvarn::testing {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

// How a spawned task ended: "done", "aborted" (operation_aborted) or the
// failure's text.
std::string outcome_of(std::exception_ptr e);

// An io_context served by a thread of its own until join().
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  asio::io_context& ctx();
  // Returns once the handler that runs now, if any, has returned. A task that
  // signals right before it waits on a primitive and then waits without
  // suspending first has queued by then.
  void sync();
  // Lets the loop run out of work and waits for its thread.
  void join();

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace kelvarn::testing
