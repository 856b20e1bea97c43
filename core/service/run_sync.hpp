#pragma once
// Test support: runs one coroutine to completion on a private io_context.
// The io_context and the spawn live in run_sync.cpp, compiled once; a task
// with a result is wrapped into a void task that stores it.

#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

namespace kelvarn::core::testing {

// Runs `task` until it completes; rethrows what it throws.
void run_sync(asio::awaitable<void> task);

template <class T>
T run_sync(asio::awaitable<T> task) {
  std::optional<T> result;
  run_sync([](asio::awaitable<T> t, std::optional<T>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(t));
  }(std::move(task), result));
  return std::move(*result);
}

}  // namespace kelvarn::core::testing
