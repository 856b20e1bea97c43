#pragma once
// Lets the other tasks of the caller's loop run (their connections' reads,
// accepts, answers) before the caller goes on.

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvarn::core {

// Posted to the awaiting coroutine's own executor, without a coroutine of
// its own: every answer written takes this turn, so it costs one post.
inline asio::awaitable<void> yield_to_loop() {
  return asio::post(asio::use_awaitable);
}

}  // namespace kelvarn::core
