// The health operations on a real ledger service, run through the operation
// table as the front ends run them: their answers on a free lock, and while a
// writer holds the service lock past the health deadline.

#include "api/service/health_ops.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "api/service/operation.hpp"
#include "api/service/spine_ops.hpp"
#include "core/json/writer.hpp"
#include "testing/support/operations.hpp"

namespace kelvarn::api {
namespace {

using namespace std::chrono_literals;
using testing::bind_operation;

// The report that follows a missed deadline: the component is unhealthy with the lock reason, the
// overall status with the check reason, and uptime is 0 because the fixture's service just
// started.
constexpr std::string_view kTimedOutReport =
    R"({"report":{"components":[{"message":"lock timed out — possible deadlock or )"
    R"(extreme contention","name":"storage","status":{"Unhealthy":{"reason":"lock timed )"
    R"(out — possible deadlock or extreme contention"}}}],"name":"kelvarn","status":)"
    R"({"Unhealthy":{"reason":"storage check timed out"}},"uptime_secs":0,"version":"0.9.16"},)"
    R"("status":{"Unhealthy":{"reason":"storage check timed out"}}})";

// The method's answer, keys sorted as on JSON-RPC (or in declaration order as
// on the binary RPC), or its failure.
std::string answer(const KelvarnApiService& svc, std::string_view method,
                   const nlohmann::json& params, bool declared = false) {
  // ResultKeys picks the JSON-RPC sorted key order or the binary RPC's declaration order.
  const auto out = testing::call_operation(
      svc, method, params, declared ? testing::ResultKeys::Declared : testing::ResultKeys::Sorted);
  // unread carries a parameter-binding failure, which is reported apart from an error returned by
  // the operation.
  if (out.unread) return "invalid params: " + *out.unread;
  if (out.error) return out.error->to_string();
  return out.result;
}

// Each test gets a fresh service whose start time is taken at construction, so uptime is 0 unless
// a test moves it.
class HealthOps : public ::testing::Test {
 protected:
  // Two spines and four entries.
  void fill_store() {
    std::vector<core::Uuid> ids;
    for (const char* owner : {"did:a", "did:b"}) {
      auto r = spine_create(svc, CreateSpineRequest{"s", owner, std::nullopt});
      ASSERT_TRUE(r) << r.error().to_string();
      ids.push_back(r->spine_id);
    }
    // ASSERT_TRUE here only leaves fill_store on failure; the calling test goes on running.
    ASSERT_TRUE(svc.ledger().append_entry_types(
        ids[0],
        {core::EntryType::MetadataUpdate{"f", "1"}, core::EntryType::MetadataUpdate{"f", "2"}}));
  }

  KelvarnApiService svc;
};

// A new service reports zero counts and zero uptime, and both probes still succeed.
TEST_F(HealthOps, EmptyStoreRightAfterStart) {
  EXPECT_EQ(answer(svc, "health.check", {{"include_details", true}}),
            R"({"report":{"components":[{"message":null,"name":"storage: 0 spines, 0 entries",)"
            R"("status":"Healthy"}],"name":"kelvarn","status":"Healthy","uptime_secs":0,)"
            R"("version":"0.9.16"},"status":"Healthy"})");
  EXPECT_EQ(answer(svc, "health.readiness", nullptr),
            R"({"ready":true,"reason":"storage accessible, 0 spines"})");
}

TEST_F(HealthOps, AnswersOnAFreeLock) {
  fill_store();
  // Moving the start 42 s back makes uptime_secs 42; the test's own sub-second run time is
  // truncated away.
  svc.set_start_time(std::chrono::steady_clock::now() - 42s);
  const std::string healthy_report =
      R"({"report":{"components":[{"message":null,"name":"storage: 2 spines, 4 entries",)"
      R"("status":"Healthy"}],"name":"kelvarn","status":"Healthy","uptime_secs":42,)"
      R"("version":"0.9.16"},"status":"Healthy"})";
  // Without include_details the report is null, but the status is still computed.
  const std::string no_report = R"({"report":null,"status":"Healthy"})";
  struct Case {
    const char* method;
    nlohmann::json params;
    std::string expected;
  };
  // include_details binds by name or by position ([true]); null, an empty object or an empty array
  // mean no details, and an unknown key like "other" is ignored.
  const std::vector<Case> cases = {
      {"health.check", {{"include_details", true}}, healthy_report},
      {"health.check", nlohmann::json::array({true}), healthy_report},
      {"health.check", nullptr, no_report},
      {"health.check", nlohmann::json::object(), no_report},
      {"health.check", {{"include_details", false}, {"other", 1}}, no_report},
      {"health.check", nlohmann::json::array(), no_report},
      {"health.readiness", nullptr, R"({"ready":true,"reason":"storage accessible, 2 spines"})"},
      {"permanence.health_check",
       {{"anything", 1}},
       R"({"entry_count":4,"healthy":true,"spine_count":2,"uptime_secs":42})"},
      // These two ignore their params, whatever they are.
      {"health", nlohmann::json::array({1, "x"}),
       R"({"status":"ok","vantid":"kelvarn","version":"0.9.16"})"},
      {"health.liveness", "text", R"({"status":"alive"})"},
  };
  // Streaming the method and params makes a failing case identifiable.
  for (const Case& c : cases) {
    EXPECT_EQ(answer(svc, c.method, c.params), c.expected) << c.method << " " << c.params;
  }
  // The binary RPC's rendering keeps the declaration order.
  EXPECT_EQ(answer(svc, "health.check", {{"include_details", true}}, true),
            R"({"status":"Healthy","report":{"name":"kelvarn","version":"0.9.16",)"
            R"("status":"Healthy","uptime_secs":42,"components":[{"name":)"
            R"("storage: 2 spines, 4 entries","status":"Healthy","message":null}]}})");
}

// A wrongly typed include_details, a bare string or a second positional element fails at binding,
// before the operation runs.
TEST_F(HealthOps, UnreadableCheckParamsAreRefused) {
  for (const nlohmann::json& params :
       {nlohmann::json{{"include_details", "yes"}}, nlohmann::json{{"include_details", 1}},
        nlohmann::json("text"), nlohmann::json::array({true, false})}) {
    EXPECT_FALSE(bind_operation(svc, "health.check", params)) << params;
  }
}

// Both key orders give the same text, since a unit variant renders as a bare string and a struct
// variant as a one-key object.
TEST_F(HealthOps, StatusForms) {
  const std::vector<std::pair<HealthStatus, std::string>> forms = {
      {HealthStatus{HealthStatus::Healthy{}}, R"("Healthy")"},
      {HealthStatus{HealthStatus::Degraded{"slow disk"}}, R"({"Degraded":{"reason":"slow disk"}})"},
      {HealthStatus{HealthStatus::Unhealthy{"gone"}}, R"({"Unhealthy":{"reason":"gone"}})"},
  };
  for (const auto& [status, text] : forms) {
    std::string declared;
    std::string sorted;
    core::json::append_record_text(declared, status);
    core::json::append_record_text_sorted(sorted, status);
    EXPECT_EQ(declared, text);
    EXPECT_EQ(sorted, text);
  }
}

TEST_F(HealthOps, AWriterHoldingTheLockPastTheDeadline) {
  fill_store();
  // Shortening the deadline from its default lets each probe give up after 20 ms instead of
  // seconds.
  svc.set_health_deadline(20ms);
  {
    // Holding the write guard keeps every read probe waiting until it times out.
    auto writer = svc.lock().try_write();
    ASSERT_TRUE(writer);
    EXPECT_EQ(answer(svc, "health.check", {{"include_details", true}}), kTimedOutReport);
    EXPECT_EQ(answer(svc, "health.check", nullptr),
              R"({"report":null,"status":{"Unhealthy":{"reason":"storage check timed out"}}})");
    EXPECT_EQ(answer(svc, "health.readiness", nullptr),
              R"({"ready":false,"reason":"storage check timed out"})");
    // The unlocked operations answer normally while the writer holds the lock.
    EXPECT_EQ(answer(svc, "health.liveness", nullptr), R"({"status":"alive"})");
    EXPECT_EQ(answer(svc, "health", nullptr),
              R"({"status":"ok","vantid":"kelvarn","version":"0.9.16"})");
  }
  // The abandoned probes left nothing behind in the lock.
  EXPECT_TRUE(svc.lock().try_write());
  // Once the writer's guard leaves scope, a probe gets the read lock and is healthy again.
  EXPECT_EQ(answer(svc, "health.check", nullptr), R"({"report":null,"status":"Healthy"})");
}

TEST_F(HealthOps, StoreSummaryWaitsForTheWriterWithoutLimit) {
  fill_store();
  svc.set_health_deadline(20ms);
  asio::io_context ctx;
  // The guard sits in an optional so the test can release it partway through.
  std::optional<core::AsyncRwLock::WriteGuard> writer = svc.lock().try_write();
  ASSERT_TRUE(writer);

  auto check = bind_operation(svc, "health.check", nullptr);
  auto summary = bind_operation(svc, "permanence.health_check", nullptr);
  ASSERT_TRUE(check && summary);
  bool check_done = false;
  bool summary_done = false;
  // Both operations run on one io_context; each completion handler only sets its flag.
  asio::co_spawn(ctx, run_operation(find_operation("health.check")->mode, **check),
                 [&](std::exception_ptr) { check_done = true; });
  asio::co_spawn(ctx, run_operation(find_operation("permanence.health_check")->mode, **summary),
                 [&](std::exception_ptr) { summary_done = true; });
  // Runs one handler at a time until the check has given up at its deadline; run_one returning 0
  // means the context ran out of work.
  while (!check_done && ctx.run_one() > 0) {
  }
  // The summary in Read mode is still queued behind the writer when the probe has already
  // finished.
  EXPECT_FALSE(summary_done) << "the summary did not wait for the writer";

  // Releasing the writer lets the queued summary take the read lock, and ctx.run drains it.
  writer.reset();
  ctx.run();
  ASSERT_TRUE(summary_done);
  ASSERT_EQ((*summary)->error(), nullptr);
  std::string out;
  (*summary)->append_result_json(out);
  EXPECT_EQ(out, R"({"entry_count":4,"healthy":true,"spine_count":2,"uptime_secs":0})");
}

// milliseconds::max() is beyond the clock's room, so the deadline is clamped to the clock's
// maximum instead of overflowing, and readiness succeeds.
TEST_F(HealthOps, ADeadlineBeyondTheClockNeverExpires) {
  svc.set_health_deadline(std::chrono::milliseconds::max());
  EXPECT_EQ(answer(svc, "health.readiness", nullptr),
            R"({"ready":true,"reason":"storage accessible, 0 spines"})");
}

}  // namespace
}  // namespace kelvarn::api
