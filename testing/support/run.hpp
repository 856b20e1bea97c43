#pragma once
// Runs one coroutine to completion for tests, on a private io_context or on
// a given one (whose sockets then outlive the call). The spawn lives in
// run.cpp, compiled once; a task with a result is wrapped into a void task
// that stores it, so a test instantiates only that small wrapper per result
// type.

#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

namespace asio {
class io_context;
}

namespace kelvarn::testing {

// Runs `task` until it completes; rethrows what it throws.
void run_sync(asio::awaitable<void> task);
// The same on `ctx`, which is run until it has no more work.
void run_sync(asio::io_context& ctx, asio::awaitable<void> task);

namespace detail {
template <class T>
asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
}  // namespace detail

template <class T>
T run_sync(asio::awaitable<T> task) {
  std::optional<T> result;
  run_sync(detail::store(std::move(task), result));
  return std::move(*result);
}

template <class T>
T run_sync(asio::io_context& ctx, asio::awaitable<T> task) {
  std::optional<T> result;
  run_sync(ctx, detail::store(std::move(task), result));
  return std::move(*result);
}

}  // namespace kelvarn::testing
