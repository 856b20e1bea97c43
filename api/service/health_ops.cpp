/*
 * Serves the health operations: constant answers that take no lock, probes that count the store
 * under the service read lock within the service's health deadline, and an unbounded store
 * summary. count_store reads the counts under a read guard, and count_store_in_time races it
 * against a deadline through core::before_deadline. health_check and health_readiness turn a
 * missed deadline into an unhealthy or not-ready answer rather than an error. kHealthOperations
 * binds each function to its method name and lock mode, and health_operations exposes that table.
 * The explicit instantiations at the end compile the result codecs' write functions that the
 * header declares extern.
 */
#include "api/service/health_ops.hpp"

#include "api/service/operation_impl.hpp"
#include "core/json/record_impl.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/runtime/deadline.hpp"

namespace kelvarn::api {
namespace {

using Clock = std::chrono::steady_clock;

// A timed-out probe reports this as the storage component's reason and message, and kCheckTimedOut
// as the overall status or readiness reason.
constexpr std::string_view kLockTimedOut =
    "lock timed out \u2014 possible deadlock or extreme contention";
constexpr std::string_view kCheckTimedOut = "storage check timed out";

// entries stays zero when the caller does not ask for it, as readiness does not.
struct StoreCounts {
  std::uint64_t spines = 0;
  std::uint64_t entries = 0;
};

// The store's counts under the service read lock, spines first; the entries
// only when asked for.
asio::awaitable<StoreCounts> count_store(KelvarnApiService svc, bool with_entries) {
  // The guard lives until co_return, so no writer can change the store between the two counts.
  auto guard = co_await svc.lock().read();
  const core::MemoryStorage& store = svc.ledger().store();
  StoreCounts counts;
  counts.spines = store.spine_count();
  if (with_entries) counts.entries = store.entry_count();
  co_return counts;
}

// The counts, or nothing when the service's health deadline passed first; the
// abandoned probe leaves the lock's queue and holds nothing afterwards. A wait
// too long for the clock never expires.
asio::awaitable<std::optional<StoreCounts>> count_store_in_time(const KelvarnApiService& svc,
                                                                bool with_entries) {
  const std::chrono::milliseconds wait = svc.health_deadline();
  const Clock::time_point now = Clock::now();
  // room is the distance to the clock's last instant, truncated to whole milliseconds, so now +
  // wait cannot overflow whenever wait < room. A wait of milliseconds::max() is at least room, so
  // the deadline becomes time_point::max() and never passes.
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  const Clock::time_point deadline = wait >= room ? Clock::time_point::max() : now + wait;
  // count_store takes the handle by value, so the probe coroutine holds its own copy of the shared
  // service state while it waits.
  co_return co_await core::before_deadline(deadline, count_store(svc, with_entries));
}

std::uint64_t uptime_secs(const KelvarnApiService& svc) {
  const Clock::duration elapsed = Clock::now() - svc.start_time();
  // start_time can be set later than now, and a negative elapsed time reports 0 rather than
  // wrapping; 42.9 s truncates to 42.
  if (elapsed < Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

HealthStatus unhealthy(std::string_view reason) {
  return HealthStatus{HealthStatus::Unhealthy{std::string(reason)}};
}

}  // namespace

// Takes no lock and reads nothing, so it answers even while a writer holds the service lock.
ApiResult<HealthResult> health(const KelvarnApiService&) {
  return HealthResult{};
}

ApiResult<LivenessResult> health_liveness(const KelvarnApiService&) {
  return LivenessResult{};
}

asio::awaitable<ApiResult<HealthCheckResult>> health_check(KelvarnApiService svc,
                                                           HealthCheckRequest req) {
  const std::optional<StoreCounts> counts = co_await count_store_in_time(svc, true);
  ComponentHealth storage;
  HealthCheckResult result;
  if (counts) {
    storage.name = fmt::format("storage: {} spines, {} entries", counts->spines, counts->entries);
    storage.status.value = HealthStatus::Healthy{};
    result.status.value = HealthStatus::Healthy{};
  } else {
    storage.name = "storage";
    storage.status = unhealthy(kLockTimedOut);
    storage.message = std::string(kLockTimedOut);
    result.status = unhealthy(kCheckTimedOut);
  }
  if (req.include_details) {
    HealthReport report;
    // Copying the overall status keeps the report's status equal to the top-level one.
    report.status = result.status;
    report.uptime_secs = uptime_secs(svc);
    report.components.push_back(std::move(storage));
    result.report = std::move(report);
  }
  co_return result;
}

asio::awaitable<ApiResult<ReadinessResult>> health_readiness(KelvarnApiService svc) {
  // Counts only spines; entries are not needed for the readiness reason.
  const std::optional<StoreCounts> counts = co_await count_store_in_time(svc, false);
  if (!counts) co_return ReadinessResult{false, std::string(kCheckTimedOut)};
  co_return ReadinessResult{true, fmt::format("storage accessible, {} spines", counts->spines)};
}

// Takes no lock itself: its Read mode in the table makes the runner hold the read lock, waited for
// without limit. healthy keeps its default of true.
ApiResult<StoreHealthResult> permanence_health_check(const KelvarnApiService& svc) {
  const core::MemoryStorage& store = svc.ledger().store();
  StoreHealthResult result;
  result.spine_count = store.spine_count();
  result.entry_count = store.entry_count();
  result.uptime_secs = uptime_secs(svc);
  return result;
}

namespace {

// Probes use SelfReadWithinDeadline because they take the read lock themselves inside count_store;
// every row but permanence.health_check is Public.
constexpr OperationRow kHealthOperations[] = {
    operation<&health>({.method = "health",
                        .mode = LockMode::Unlocked,
                        .access = Access::Public,
                        .in_registry = false}),
    operation<&health_check>({.method = "health.check",
                              .rpc_name = "HealthCheck",
                              .mode = LockMode::SelfReadWithinDeadline,
                              .access = Access::Public,
                              .tool = core::tools::named("health_check"),
                              .cost = core::CostEstimate{1, "low", 1024}}),
    operation<&health_liveness>(
        {.method = "health.liveness", .mode = LockMode::Unlocked, .access = Access::Public}),
    operation<&health_readiness>({.method = "health.readiness",
                                  .mode = LockMode::SelfReadWithinDeadline,
                                  .access = Access::Public}),
    operation<&permanence_health_check>(
        {.method = "permanence.health_check", .mode = LockMode::Read}),
};

}  // namespace

std::span<const OperationRow> health_operations() {
  return kHealthOperations;
}

}  // namespace kelvarn::api

namespace kelvarn::core::json {

// Results are only written.
template void ValueCodec<api::HealthStatus>::write(Writer&, const api::HealthStatus&);
template void ValueCodec<api::ComponentHealth>::write(Writer&, const api::ComponentHealth&);
template void ValueCodec<api::HealthReport>::write(Writer&, const api::HealthReport&);
template void ValueCodec<api::HealthCheckResult>::write(Writer&, const api::HealthCheckResult&);
template void ValueCodec<api::HealthResult>::write(Writer&, const api::HealthResult&);
template void ValueCodec<api::LivenessResult>::write(Writer&, const api::LivenessResult&);
template void ValueCodec<api::ReadinessResult>::write(Writer&, const api::ReadinessResult&);
template void ValueCodec<api::StoreHealthResult>::write(Writer&, const api::StoreHealthResult&);

}  // namespace kelvarn::core::json
