#pragma once
// Test support for the coroutine primitives: a timer sleep, how a spawned task
// ended, and an io_context served by a thread of its own.

#include <chrono>
#include <exception>
#include <future>
#include <string>
#include <thread>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvarn::core::testing {

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// How a spawned task ended: "done", "aborted" (operation_aborted) or the
// failure's text.
inline std::string outcome_of(std::exception_ptr e) {
  if (!e) return "done";
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& err) {
    return err.code() == asio::error::operation_aborted ? "aborted" : err.what();
  } catch (const std::exception& err) {
    return err.what();
  }
}

// An io_context served by a thread of its own until join().
class LoopThread {
 public:
  LoopThread() : thread_([this] { ctx_.run(); }) {}
  ~LoopThread() { join(); }
  asio::io_context& ctx() { return ctx_; }
  // Returns once the handler that runs now, if any, has returned. A task that
  // signals right before it waits on a primitive and then waits without
  // suspending first has queued by then.
  void sync() {
    std::promise<void> ran;
    asio::post(ctx_, [&ran] { ran.set_value(); });
    ran.get_future().wait();
  }
  // Lets the loop run out of work and waits for its thread.
  void join() {
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ctx_);
  std::thread thread_;
};

}  // namespace kelvarn::core::testing
