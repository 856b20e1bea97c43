#pragma once
// Races between two coroutine operations. The race itself (Asio's parallel
// group behind awaitable_operators' `||`) is compiled once, in first_of.cpp,
// for every caller: an operation with a value is raced through store_into,
// which keeps the value for the caller.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

namespace kelvarn::core {

// Which of two raced operations ended the race.
enum class Ended : std::uint8_t { First, Second };

// Runs `first` and `second` at once, `first` started first, until one of them
// completes without an exception; the other is then cancelled, and the race
// ends once it has finished. An exception does not end the race: the other
// operation goes on, and when it fails too, asio::multiple_exceptions holding
// the exception of the one that failed first is thrown.
asio::awaitable<Ended> first_of(asio::awaitable<void> first, asio::awaitable<void> second);

// Runs `op` and keeps its value in `out`.
template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

// Runs `op` and drops its value.
asio::awaitable<void> ignore_value(asio::awaitable<bool> op);

// Completes at `when`, on a timer of the calling coroutine's executor; throws
// asio::system_error (operation_aborted) when cancelled first.
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when);

}  // namespace kelvarn::core
