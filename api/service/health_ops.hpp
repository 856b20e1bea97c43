#pragma once
// The health operations: answers that touch nothing ("health",
// "health.liveness"), probes that count the store under the service read lock
// within the service's health deadline ("health.check", served on both front
// ends, and "health.readiness"), and the unbounded store summary of
// "permanence.health_check". A probe that runs out of time is an unhealthy
// answer, never an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/requests/health_requests.hpp"
#include "api/service/api_error.hpp"
#include "api/service/kelvarn_api_service.hpp"
#include "core/json/codecs.hpp"
#include "core/version.hpp"

namespace kelvarn::api {

inline constexpr std::string_view kHealthServiceName = "kelvarn";

struct HealthStatus {
  struct Healthy {
    friend bool operator==(const Healthy&, const Healthy&) = default;
  };
  struct Degraded {
    std::string reason;
    friend bool operator==(const Degraded&, const Degraded&) = default;
  };
  struct Unhealthy {
    std::string reason;
    friend bool operator==(const Unhealthy&, const Unhealthy&) = default;
  };
  std::variant<Healthy, Degraded, Unhealthy> value;
  friend bool operator==(const HealthStatus&, const HealthStatus&) = default;
};

struct ComponentHealth {
  std::string name;
  HealthStatus status;
  std::optional<std::string> message;  // null when absent
};

struct HealthReport {
  std::string name{kHealthServiceName};
  std::string version{core::kServiceVersion};
  HealthStatus status;  // the overall status
  std::optional<std::uint64_t> uptime_secs;
  std::vector<ComponentHealth> components;
};

struct HealthCheckResult {
  HealthStatus status;
  std::optional<HealthReport> report;  // null unless details were asked for
};

struct HealthResult {
  std::string status{"ok"};
  std::string vantid{kHealthServiceName};
  std::string version{core::kServiceVersion};
};

struct LivenessResult {
  std::string status{"alive"};
};

struct ReadinessResult {
  bool ready = false;
  std::string reason;
};

struct StoreHealthResult {
  std::uint64_t entry_count = 0;
  bool healthy = true;
  std::uint64_t spine_count = 0;
  std::uint64_t uptime_secs = 0;
};

// "health" (no lock): the service's name and version.
ApiResult<HealthResult> health(const KelvarnApiService& svc);
// "health.liveness" (no lock): a constant answer.
ApiResult<LivenessResult> health_liveness(const KelvarnApiService& svc);
// "health.check" (takes the read lock itself, within the health deadline):
// the storage probe counts spines and entries; with `include_details` the
// answer carries a report with the uptime and the probe's component.
asio::awaitable<ApiResult<HealthCheckResult>> health_check(KelvarnApiService svc,
                                                           HealthCheckRequest req);
// "health.readiness" (takes the read lock itself, within the health
// deadline): whether the spines could be counted in time.
asio::awaitable<ApiResult<ReadinessResult>> health_readiness(KelvarnApiService svc);
// "permanence.health_check" (read, waited for without limit): the store's
// counts and the uptime.
ApiResult<StoreHealthResult> permanence_health_check(const KelvarnApiService& svc);

}  // namespace kelvarn::api

namespace kelvarn::core::json {

template <>
struct Record<api::HealthStatus::Degraded> {
  static constexpr auto fields = std::tuple{field<&api::HealthStatus::Degraded::reason>("reason")};
};
template <>
struct Record<api::HealthStatus::Unhealthy> {
  static constexpr auto fields = std::tuple{field<&api::HealthStatus::Unhealthy::reason>("reason")};
};
template <>
struct Enum<api::HealthStatus> {
  static constexpr std::string_view name = "HealthStatus";
  static constexpr std::array variants = {unit_variant("Healthy"), struct_variant("Degraded"),
                                          struct_variant("Unhealthy")};
};

// Fields in the order the binary RPC writes them; JSON-RPC sorts them.
template <>
struct Record<api::ComponentHealth> {
  using R = api::ComponentHealth;
  static constexpr std::string_view name = "ComponentHealth";
  static constexpr auto fields = std::tuple{field<&R::name>("name"), field<&R::status>("status"),
                                            field<&R::message>("message")};
};
template <>
struct Record<api::HealthReport> {
  using R = api::HealthReport;
  static constexpr std::string_view name = "HealthReport";
  static constexpr auto fields = std::tuple{
      field<&R::name>("name"), field<&R::version>("version"), field<&R::status>("status"),
      field<&R::uptime_secs>("uptime_secs"), field<&R::components>("components")};
};
template <>
struct Record<api::HealthCheckResult> {
  using R = api::HealthCheckResult;
  static constexpr std::string_view name = "HealthCheckResponse";
  static constexpr auto fields =
      std::tuple{field<&R::status>("status"), field<&R::report>("report")};
};
template <>
struct Record<api::HealthResult> {
  using R = api::HealthResult;
  static constexpr std::string_view name = "HealthResult";
  static constexpr auto fields = std::tuple{
      field<&R::status>("status"), field<&R::vantid>("vantid"), field<&R::version>("version")};
};
template <>
struct Record<api::LivenessResult> {
  static constexpr std::string_view name = "LivenessResult";
  static constexpr auto fields = std::tuple{field<&api::LivenessResult::status>("status")};
};
template <>
struct Record<api::ReadinessResult> {
  using R = api::ReadinessResult;
  static constexpr std::string_view name = "ReadinessResult";
  static constexpr auto fields = std::tuple{field<&R::ready>("ready"), field<&R::reason>("reason")};
};
template <>
struct Record<api::StoreHealthResult> {
  using R = api::StoreHealthResult;
  static constexpr std::string_view name = "StoreHealthResult";
  static constexpr auto fields =
      std::tuple{field<&R::entry_count>("entry_count"), field<&R::healthy>("healthy"),
                 field<&R::spine_count>("spine_count"), field<&R::uptime_secs>("uptime_secs")};
};

// Compiled once, in health_ops.cpp.
extern template struct ValueCodec<api::HealthStatus>;
extern template struct ValueCodec<api::ComponentHealth>;
extern template struct ValueCodec<api::HealthReport>;
extern template struct ValueCodec<api::HealthCheckResult>;
extern template struct ValueCodec<api::HealthResult>;
extern template struct ValueCodec<api::LivenessResult>;
extern template struct ValueCodec<api::ReadinessResult>;
extern template struct ValueCodec<api::StoreHealthResult>;

}  // namespace kelvarn::core::json
