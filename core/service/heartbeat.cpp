/*
 * Runs the heartbeat as a coroutine that sends one request per tick through the injected sender,
 * retries a failed request after the configured delays, and counts failed cycles across ticks. The
 * two helpers race every wait (a tick, a retry delay, a request) against the shared stop signal,
 * so a stop abandons whatever is pending and the next tick wait ends the loop. The failure count
 * and the degraded flag are loop locals, reset together by any successful cycle.
 */
#include "core/service/heartbeat.hpp"

#include <optional>
#include <utility>

#include "core/log_targets.hpp"
#include "core/runtime/deadline.hpp"
#include "core/runtime/first_of.hpp"

namespace kelvarn::core {

namespace {

// Sleeps until `until`, or less when `stop` is set first; whether the
// sleep ran its course.
asio::awaitable<bool> sleep_unless_stopped(std::chrono::steady_clock::time_point until,
                                           OneShotSignal& stop) {
  // Checking first skips a race whose outcome is already known; false tells the caller to stop.
  if (stop.is_set()) co_return false;
  co_return co_await first_of(sleep_until(until), ignore_value(stop.wait())) == Ended::First;
}

// One request, or nothing when `stop` is set first (the request is then
// cancelled).
asio::awaitable<std::optional<Result<void>>> send_unless_stopped(const HeartbeatSend& send,
                                                                 OneShotSignal& stop) {
  if (stop.is_set()) co_return std::nullopt;
  std::optional<Result<void>> outcome;
  // The request's result is captured through store_into because the race itself yields only which
  // side ended first; `outcome` is filled only when the request won.
  if (co_await first_of(store_into(send(), outcome), ignore_value(stop.wait())) != Ended::First) {
    co_return std::nullopt;
  }
  co_return outcome;
}

}  // namespace

asio::awaitable<void> heartbeat_loop(HeartbeatSend send, HeartbeatSettings settings,
                                     std::shared_ptr<OneShotSignal> stop) {
  auto& log = logs::lifecycle();
  std::uint32_t consecutive_failures = 0;
  bool degraded_warned = false;
  // The schedule of ticks: the first is now; a tick that is already due
  // completes at once, so missed ticks are made up back to back.
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    const bool ticked = co_await sleep_unless_stopped(next_tick, *stop);
    // Advancing from the scheduled time rather than from now keeps ticks on a fixed grid: with a
    // 2ms interval the ticks fall at 0, 2, 4ms, whatever each cycle took.
    next_tick += settings.interval;
    // The extra is_set check catches a stop that arrived just as the sleep completed.
    if (!ticked || stop->is_set()) {
      log.info("Heartbeat task shutting down");
      break;
    }

    auto sent = co_await send_unless_stopped(send, *stop);
    if (!sent) continue;  // stopped: the next wait sees it
    bool succeeded = sent->has_value();
    bool stopped = false;
    for (std::size_t i = 0; !succeeded && i < settings.retry_delays.size(); ++i) {
      // Attempt numbers continue the failed-cycle count: with 6 prior failures and max_failures
      // 10, the retries are attempts 7, 8 and 9, and attempt 10 breaks, so that cycle sends 4
      // requests; with 9 prior failures it sends only the first.
      const auto attempt = static_cast<std::uint32_t>(consecutive_failures + i + 1);
      if (attempt >= settings.max_failures) break;
      const auto delay = settings.retry_delays[i];
      log.debug("Retrying heartbeat in {} (attempt {})...", format_limit(delay), attempt);
      if (!co_await sleep_unless_stopped(std::chrono::steady_clock::now() + delay, *stop)) {
        stopped = true;
        break;
      }
      auto retried = co_await send_unless_stopped(send, *stop);
      if (!retried) {
        stopped = true;
        break;
      }
      if (retried->has_value()) {
        log.info("✅ Heartbeat succeeded after retry (attempt {})", attempt);
        succeeded = true;
      } else {
        log.debug("Retry {} failed", attempt);
      }
    }
    // A stop during the retries skips counting; the next tick wait returns false and ends the
    // loop.
    if (stopped) continue;

    if (succeeded) {
      if (consecutive_failures != 0) {
        log.info("✅ Heartbeat recovered after {} failures", consecutive_failures);
      } else {
        log.debug("❤️  Heartbeat sent to service registry");
      }
      consecutive_failures = 0;
      // Clearing the flag lets the degraded warning fire again after a later run of failures.
      degraded_warned = false;
      continue;
    }
    ++consecutive_failures;
    const auto error = KelvarnError::network("Heartbeat failed after all retries");
    log.warn("⚠️  Heartbeat failed (attempt {}): {}", consecutive_failures, error.to_string());
    if (!degraded_warned && consecutive_failures >= settings.degraded_threshold) {
      log.warn("⚠️  Service marked as DEGRADED after {} consecutive heartbeat failures",
               consecutive_failures);
      degraded_warned = true;
    }
    // The count rises before this check, so with max_failures 10 the tenth failed cycle is logged
    // as a warning before the task gives up.
    if (consecutive_failures >= settings.max_failures) {
      log.error("❌ Heartbeat failed {} times. Giving up. Service may be deregistered by registry.",
                consecutive_failures);
      break;
    }
  }
  log.info("Heartbeat task ended");
}

}  // namespace kelvarn::core
