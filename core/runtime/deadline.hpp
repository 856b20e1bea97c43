#pragma once
// Time limits on coroutine operations.

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvarn::core {

namespace detail {

// Runs `op`, keeping an exception it throws in `failure` instead of letting it
// out: racing operations end the race only by completing normally.
template <class T>
asio::awaitable<std::optional<T>> completion_of(asio::awaitable<T> op,
                                                std::exception_ptr& failure) {
  try {
    co_return co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
    co_return std::nullopt;
  }
}

}  // namespace detail

// Runs `op` until it completes or `deadline` passes, whichever comes first;
// nothing when the deadline came first (the operation is then cancelled and
// has finished). An exception that `op` throws before the deadline ends the
// wait at once and is rethrown.
template <class T>
asio::awaitable<std::optional<T>> before_deadline(std::chrono::steady_clock::time_point deadline,
                                                  asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  std::exception_ptr failure;
  auto outcome = co_await (detail::completion_of(std::move(op), failure) ||
                           timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return std::move(std::get<0>(outcome));
}

}  // namespace kelvarn::core
