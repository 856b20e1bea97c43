/*
 * Coroutine test helpers and LoopThread. LoopThread's Loop keeps an io_context from running out of
 * work with a work guard while its own thread runs it. sync posts a marker handler and blocks
 * until the loop thread reaches it. join drops the guard, so run() returns once the queued work is
 * gone.
 */
#include "testing/support/loop.hpp"

#include <future>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvarn::testing {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

std::string outcome_of(std::exception_ptr e) {
  if (!e) return "done";
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& err) {
    // A cancelled wait or I/O throws operation_aborted, and that is reported as "aborted"; any
    // other system error keeps its own text.
    return err.code() == asio::error::operation_aborted ? "aborted" : err.what();
  } catch (const std::exception& err) {
    return err.what();
  }
}

struct LoopThread::Loop {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  // Members start in declaration order, so the thread starts only after ctx and work exist.
  std::thread thread{[this] { ctx.run(); }};
};

LoopThread::LoopThread() : loop_(std::make_unique<Loop>()) {}

LoopThread::~LoopThread() {
  join();
}

asio::io_context& LoopThread::ctx() {
  return loop_->ctx;
}

void LoopThread::sync() {
  std::promise<void> ran;
  asio::post(loop_->ctx, [&ran] { ran.set_value(); });
  ran.get_future().wait();
}

void LoopThread::join() {
  // While the guard is held, ctx.run() never returns, and this join would block forever.
  loop_->work.reset();
  if (loop_->thread.joinable()) loop_->thread.join();
}

}  // namespace kelvarn::testing
