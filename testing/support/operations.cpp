/*
 * Drives ledger operations as the front ends do. A call looks up the operation table row, binds
 * the params, runs under the row's lock mode on a private io_context through run_sync, and then
 * reads the error from the operation or appends its result. runs_beside takes the service lock
 * itself, polls the operation once to see whether it finishes while that lock is held, then
 * releases it and runs the operation to its end. expect_lock_use checks this once beside a reader
 * and once beside a writer.
 */
#include "testing/support/operations.hpp"

#include <gtest/gtest.h>

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "testing/support/run.hpp"

namespace kelvarn::testing {

asio::awaitable<core::Result<api::SignatureResult>> StubSigner::sign(
    std::vector<std::uint8_t> message) {
  // The message is kept before answering, so messages holds every request, including those given
  // an error answer.
  messages.push_back(std::move(message));
  co_return answer_;
}

std::expected<api::BoundOperationPtr, std::string> bind_operation(const api::KelvarnApiService& svc,
                                                                  std::string_view method,
                                                                  const nlohmann::json& params) {
  const api::OperationRow* row = api::find_operation(method);
  if (row == nullptr) return std::unexpected("no such method");
  return row->bind_json(svc, params);
}

std::optional<api::ApiError> run_bound(api::LockMode mode, api::BoundOperation& op) {
  // The outcome is read from the operation itself after the run.
  run_sync(api::run_operation(mode, op));
  if (const api::ApiError* error = op.error()) return *error;
  return std::nullopt;
}

CallOutcome call_operation(const api::KelvarnApiService& svc, std::string_view method,
                           const nlohmann::json& params, ResultKeys keys) {
  CallOutcome out;
  auto op = bind_operation(svc, method, params);
  if (!op) {
    out.unread = op.error();
    return out;
  }
  // Binding succeeded, so the method has a row and this lookup is not null.
  out.error = run_bound(api::find_operation(method)->mode, **op);
  if (out.error) return out;
  if (keys == ResultKeys::Declared) {
    (*op)->append_result_declared(out.result);
  } else {
    (*op)->append_result_json(out.result);
  }
  return out;
}

void expect_appended(const api::KelvarnApiService& svc, std::uint64_t n,
                     const std::function<void()>& body) {
  // The ledger's entry count is compared before and after body.
  const std::uint64_t before = svc.ledger().entry_count();
  body();
  EXPECT_EQ(svc.ledger().entry_count(), before + n);
}

bool runs_beside(api::KelvarnApiService& svc, bool held_for_writing, api::LockMode mode,
                 api::BoundOperation& op) {
  std::optional<core::AsyncRwLock::ReadGuard> read;
  std::optional<core::AsyncRwLock::WriteGuard> write;
  if (held_for_writing) {
    write = svc.lock().try_write();
  } else {
    read = svc.lock().try_read();
  }
  // Nothing else holds the lock here, so the try is expected to succeed; if it does not, the test
  // fails but the run goes on.
  EXPECT_TRUE(read || write);
  asio::io_context ctx;
  bool done = false;
  // Named: the coroutine reads its captures through the closure until it ends.
  auto task = [&]() -> asio::awaitable<void> {
    co_await api::run_operation(mode, op);
    done = true;
  };
  asio::co_spawn(ctx, task(), asio::detached);
  // poll runs only handlers that are ready and never blocks, so an operation waiting for the lock
  // stays suspended and done stays false.
  ctx.poll();
  const bool done_beside = done;
  read.reset();
  write.reset();
  // A context left stopped once poll ran out of work needs restart; without it, run would return
  // at once.
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(done);
  return done_beside;
}

void expect_lock_use(api::KelvarnApiService& svc, const api::OperationRow& row,
                     const nlohmann::json& params, bool writes, bool expect_success) {
  for (const bool held_for_writing : {false, true}) {
    // The operation is bound afresh on each pass, because the run before has consumed the earlier
    // binding.
    auto op = row.bind_json(svc, params);
    ASSERT_TRUE(op) << row.method << ": " << op.error();
    const bool beside = runs_beside(svc, held_for_writing, row.mode, **op);
    EXPECT_EQ(beside, !held_for_writing && !writes)
        << row.method << (held_for_writing ? " beside a writer" : " beside a reader");
    if (expect_success) {
      EXPECT_EQ((*op)->error(), nullptr) << row.method;
    }
  }
}

}  // namespace kelvarn::testing
