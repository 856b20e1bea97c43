/*
 * Runtime's Loop runs an io_context with concurrency hint 1 on its own thread, kept running by a
 * work guard until destruction. start spawns detached, so a task's failure reaches the caller only
 * through spawn's promise. wait_until polls instead of blocking.
 */
#include "testing/support/runtime.hpp"

#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace kelvarn::testing {

struct Runtime::Loop {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::thread thread{[this] { ctx.run(); }};
};

Runtime::Runtime() : loop_(std::make_unique<Loop>()) {}

Runtime::~Runtime() {
  loop_->work.reset();
  // Calling stop as well as dropping the guard keeps tasks and servers that are still pending from
  // holding the thread; they are abandoned.
  loop_->ctx.stop();
  loop_->thread.join();
}

asio::io_context& Runtime::context() {
  return loop_->ctx;
}

void Runtime::start(asio::awaitable<void> task) {
  asio::co_spawn(loop_->ctx, std::move(task), asio::detached);
}

void Runtime::timed_out() {
  throw std::runtime_error("coroutine did not finish in time");
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline counts a condition that became true during the final sleep.
  return done();
}

}  // namespace kelvarn::testing
