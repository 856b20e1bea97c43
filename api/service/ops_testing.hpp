#pragma once
// Test support for the operations: a signer stand-in, and a probe of the
// service lock that an operation takes.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "api/service/operation.hpp"
#include "api/service/signer.hpp"

namespace kelvarn::api::testing {

// A signer stand-in: answers as told and keeps what it was asked to sign.
class StubSigner : public Signer {
 public:
  explicit StubSigner(core::Result<SignatureResult> answer) : answer_(std::move(answer)) {}
  asio::awaitable<core::Result<SignatureResult>> sign(std::vector<std::uint8_t> message) override {
    messages.push_back(std::move(message));
    co_return answer_;
  }
  std::vector<std::vector<std::uint8_t>> messages;

 private:
  core::Result<SignatureResult> answer_;
};

// Whether the bound operation runs to its end while another holder keeps the
// service lock in the given mode; it must always finish once that holder
// lets go.
inline bool runs_beside(KelvarnApiService& svc, bool held_for_writing, LockMode mode,
                        BoundOperation& op) {
  std::optional<core::AsyncRwLock::ReadGuard> read;
  std::optional<core::AsyncRwLock::WriteGuard> write;
  if (held_for_writing) {
    write = svc.lock().try_write();
  } else {
    read = svc.lock().try_read();
  }
  EXPECT_TRUE(read || write);
  asio::io_context ctx;
  bool done = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await run_operation(mode, op);
        done = true;
      },
      asio::detached);
  ctx.poll();
  const bool done_beside = done;
  read.reset();
  write.reset();
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(done);
  return done_beside;
}

// Binds `row` to `params` twice and runs it once while a reader and once
// while a writer holds the service lock: it must run beside the reader
// exactly when it does not write. With `expect_success`, each run must also
// succeed.
inline void expect_lock_use(KelvarnApiService& svc, const OperationRow& row,
                            const nlohmann::json& params, bool writes,
                            bool expect_success = false) {
  for (const bool held_for_writing : {false, true}) {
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

}  // namespace kelvarn::api::testing
