#pragma once
// Time limits on coroutine operations. The race between an operation and its
// deadline is compiled once, in deadline.cpp, for every caller: the template
// here only keeps the operation's value for it (store_into, first_of.hpp).

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/runtime/first_of.hpp"

namespace kelvarn::core {

// Whether `op` completed before `deadline`; when it did not, it has been
// cancelled and has finished. An exception that `op` throws before the
// deadline ends the wait at once and is rethrown.
asio::awaitable<bool> completed_before(std::chrono::steady_clock::time_point deadline,
                                       asio::awaitable<void> op);

// Runs `op` until it completes or `deadline` passes, whichever comes first;
// nothing when the deadline came first (the operation is then cancelled and
// has finished). An exception that `op` throws before the deadline ends the
// wait at once and is rethrown.
template <class T>
asio::awaitable<std::optional<T>> before_deadline(std::chrono::steady_clock::time_point deadline,
                                                  asio::awaitable<T> op) {
  std::optional<T> out;
  auto run = store_into(std::move(op), out);
  if (!co_await completed_before(deadline, std::move(run))) co_return std::nullopt;
  co_return out;
}

// A time limit as error texts show it: "10s", or "300ms" when it is not a
// whole number of seconds.
std::string format_limit(std::chrono::milliseconds limit);

}  // namespace kelvarn::core
