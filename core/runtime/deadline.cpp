#include "core/runtime/deadline.hpp"

#include <fmt/format.h>

namespace kelvarn::core {

namespace {

asio::awaitable<bool> completes(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}

}  // namespace

asio::awaitable<bool> completed_before(std::chrono::steady_clock::time_point deadline,
                                       asio::awaitable<void> op) {
  auto run = completes(std::move(op));
  const auto done = co_await before_deadline(deadline, std::move(run));
  co_return done.has_value();
}

std::string format_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

}  // namespace kelvarn::core
