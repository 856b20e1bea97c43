/*
 * Turns the first SIGTERM or SIGINT into the completion of a coroutine. It registers both signals
 * with a signal_set on the caller's executor and waits once. It then unregisters them and ignores
 * both before reporting which one arrived. The optional flag lets other code see that the stop
 * came from a signal.
 */
#include "bin/server/shutdown_signal.hpp"

#include <csignal>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/log_targets.hpp"

namespace kelvarn::bin {

asio::awaitable<core::Result<void>> wait_for_shutdown_signal(
    std::shared_ptr<std::atomic<bool>> received) {
  // The set lives on the coroutine's own executor, so the wait resumes there.
  asio::signal_set signals(co_await asio::this_coro::executor);
  asio::error_code ec;
  signals.add(SIGTERM, ec);
  if (ec) {
    auto error = core::KelvarnError::internal(
        fmt::format("Failed to setup SIGTERM handler: {}", ec.message()));
    co_return std::unexpected(std::move(error));
  }
  signals.add(SIGINT, ec);
  if (ec) {
    auto error = core::KelvarnError::internal(
        fmt::format("Failed to setup SIGINT handler: {}", ec.message()));
    co_return std::unexpected(std::move(error));
  }

  // as_tuple delivers a cancelled or failed wait as wait_ec instead of an exception, so it can be
  // returned as an Internal error.
  const auto [wait_ec, number] =
      co_await signals.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  // Removing the handlers restores the default action; ignore the signals instead.
  signals.clear(ec);
  // Both signals are ignored before wait_ec is checked, so even a failed wait leaves them unable
  // to end the process.
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);
  if (wait_ec) {
    auto error =
        core::KelvarnError::internal(fmt::format("signal wait ended: {}", wait_ec.message()));
    co_return std::unexpected(std::move(error));
  }

  auto& log = core::logs::signals();
  if (number == SIGTERM) {
    log.info("Received SIGTERM, initiating graceful shutdown...");
  } else {
    log.info("Received SIGINT (Ctrl+C), initiating graceful shutdown...");
  }
  if (received) received->store(true);
  co_return core::Result<void>{};
}

}  // namespace kelvarn::bin
