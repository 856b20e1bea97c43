#include "core/runtime/deadline.hpp"

#include <exception>

#include <fmt/format.h>

namespace kelvarn::core {

namespace {

// Runs `op`, keeping an exception it throws in `failure` instead of letting it
// out: a branch of the race ends the race only by completing normally.
asio::awaitable<void> caught(asio::awaitable<void> op, std::exception_ptr& failure) {
  try {
    co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
}

}  // namespace

asio::awaitable<bool> completed_before(std::chrono::steady_clock::time_point deadline,
                                       asio::awaitable<void> op) {
  std::exception_ptr failure;
  if (co_await first_of(caught(std::move(op), failure), sleep_until(deadline)) == Ended::Second) {
    co_return false;
  }
  if (failure) std::rethrow_exception(failure);
  co_return true;
}

std::string format_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

}  // namespace kelvarn::core
