#pragma once
// Time limits on coroutine operations.

#include <chrono>
#include <exception>
#include <optional>
#include <string>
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

// Whether `op` completed before `deadline` (it is cancelled otherwise). Not a
// template: the race is compiled once, for every caller of `within`.
asio::awaitable<bool> completed_before(std::chrono::steady_clock::time_point deadline,
                                       asio::awaitable<void> op);

namespace detail {

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

}  // namespace detail

// `op`'s outcome, or nothing when `deadline` came first, as before_deadline
// gives it, at the cost of a small wrapper instead of a race per type.
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::time_point deadline,
                                         asio::awaitable<T> op) {
  std::optional<T> out;
  auto run = detail::store_into(std::move(op), out);
  if (!co_await completed_before(deadline, std::move(run))) co_return std::nullopt;
  co_return out;
}

// A time limit as error texts show it: "10s", or "300ms" when it is not a
// whole number of seconds.
std::string format_limit(std::chrono::milliseconds limit);

}  // namespace kelvarn::core
