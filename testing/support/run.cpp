/*
 * Runs a task by spawning it with a handler that records both completion and any exception, then
 * running the context until its work is gone.
 */
#include "testing/support/run.hpp"

#include <exception>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace kelvarn::testing {

void run_sync(asio::awaitable<void> task) {
  asio::io_context ctx;
  run_sync(ctx, std::move(task));
}

void run_sync(asio::io_context& ctx, asio::awaitable<void> task) {
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) {
    done = true;
    error = std::move(e);
  });
  ctx.restart();
  ctx.run();
  if (error) std::rethrow_exception(error);
  // The context can run out of work while the task is still suspended on something that nothing
  // will complete.
  if (!done) throw std::logic_error("run_sync: the task stopped without completing");
}

}  // namespace kelvarn::testing
