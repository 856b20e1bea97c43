#pragma once
// The operations environment: the ledger operations run through the
// operation table as the front ends run them (bind the params, run under the
// row's lock, read the answer), what they append, the service lock they
// take, and a signer stand-in.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/service/api_error.hpp"
#include "api/service/kelvarn_api_service.hpp"
#include "api/service/operation.hpp"
#include "api/service/signer.hpp"
#include "core/json/nlohmann.hpp"

namespace kelvarn::testing {

// A signer stand-in: answers as told and keeps what it was asked to sign.
class StubSigner : public api::Signer {
 public:
  explicit StubSigner(core::Result<api::SignatureResult> answer) : answer_(std::move(answer)) {}
  asio::awaitable<core::Result<api::SignatureResult>> sign(
      std::vector<std::uint8_t> message) override;
  std::vector<std::vector<std::uint8_t>> messages;

 private:
  core::Result<api::SignatureResult> answer_;
};

// Binds `method` to `params` as JSON-RPC reads them; the reader's message
// when they cannot be read, "no such method" when the table has no row.
std::expected<api::BoundOperationPtr, std::string> bind_operation(const api::KelvarnApiService& svc,
                                                                  std::string_view method,
                                                                  const nlohmann::json& params);

// Runs a bound operation to its end under the service lock in `mode`; its
// error, if any.
std::optional<api::ApiError> run_bound(api::LockMode mode, api::BoundOperation& op);

// How a result is written: keys sorted, as on JSON-RPC, or every record's
// members in declaration order, as on the binary RPC.
enum class ResultKeys { Sorted, Declared };

// What one call did: unread params, the operation's error, or its result.
struct CallOutcome {
  // The reader's message when the params could not be bound; nothing ran.
  std::optional<std::string> unread;
  // The operation's error.
  std::optional<api::ApiError> error;
  // The result's JSON text after a successful run.
  std::string result;
};

// Binds and runs `method` as JSON-RPC does.
CallOutcome call_operation(const api::KelvarnApiService& svc, std::string_view method,
                           const nlohmann::json& params, ResultKeys keys = ResultKeys::Sorted);

// Expects `body` to leave the ledger with `n` entries more than before it.
void expect_appended(const api::KelvarnApiService& svc, std::uint64_t n,
                     const std::function<void()>& body);

// Whether the bound operation runs to its end while another holder keeps the
// service lock in the given mode; it must always finish once that holder
// lets go.
bool runs_beside(api::KelvarnApiService& svc, bool held_for_writing, api::LockMode mode,
                 api::BoundOperation& op);

// Binds `row` to `params` twice and runs it once while a reader and once
// while a writer holds the service lock: it must run beside the reader
// exactly when it does not write. With `expect_success`, each run must also
// succeed.
void expect_lock_use(api::KelvarnApiService& svc, const api::OperationRow& row,
                     const nlohmann::json& params, bool writes, bool expect_success = false);

}  // namespace kelvarn::testing
