#pragma once
// Time limits on coroutine operations.

#include <chrono>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvarn::core {

// Runs `op` until it completes or `deadline` passes, whichever comes first;
// nothing when the deadline came first (the operation is then cancelled and
// has finished). T must be default-constructible.
template <class T>
asio::awaitable<std::optional<T>> before_deadline(std::chrono::steady_clock::time_point deadline,
                                                  asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto outcome = co_await (std::move(op) || std::move(expiry));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(outcome)));
}

}  // namespace kelvarn::core
