#pragma once
// Test support: runs one coroutine to completion on a private io_context.

#include <future>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace kelvarn::core::testing {

template <class T>
T run_sync(asio::awaitable<T> task) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  return fut.get();
}

}  // namespace kelvarn::core::testing
