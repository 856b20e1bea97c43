/*
 * Races two void operations with Asio's || operator, drops a bool result, and sleeps on a steady
 * timer until a time point.
 */
#include "core/runtime/first_of.hpp"

#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvarn::core {

asio::awaitable<Ended> first_of(asio::awaitable<void> first, asio::awaitable<void> second) {
  using namespace asio::experimental::awaitable_operators;
  const auto outcome = co_await (std::move(first) || std::move(second));
  // Both results are empty, so only the variant's index shows the winner: 0 is first.
  co_return outcome.index() == 0 ? Ended::First : Ended::Second;
}

asio::awaitable<void> ignore_value(asio::awaitable<bool> op) {
  (void)co_await std::move(op);
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when) {
  // An expiry already past makes the wait complete at once.
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace kelvarn::core
