#include "api/jsonrpc/dispatch.hpp"

#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "api/jsonrpc/auth.hpp"
#include "api/jsonrpc/error_codes.hpp"
#include "api/requests/parse_params.hpp"
#include "api/service/entry_ops.hpp"
#include "api/service/spine_ops.hpp"
#include "core/json/record.hpp"

namespace kelvarn::api {
namespace {

// A method's whole run after the gate: params, operation, result.
using MethodHandler = asio::awaitable<JsonRpcOutcome> (*)(const JsonRpcState& state,
                                                          const std::string& method,
                                                          nlohmann::json params);

struct MethodRow {
  std::string_view name;
  MethodHandler handler;
};

JsonRpcError invalid_params(std::string_view reader_message) {
  return {kJsonRpcInvalidParams, fmt::format("invalid params: {}", reader_message), std::nullopt};
}

JsonRpcError auth_required(std::string_view method) {
  return {kJsonRpcAuthRequired,
          fmt::format("method \"{}\" requires authentication (auth mode: enforced)", method),
          std::nullopt};
}

JsonRpcError operation_failed(const ApiError& error) {
  return {kJsonRpcServerError, error.to_string(), std::nullopt};
}

// The request and result types of an operation
//   asio::awaitable<ApiResult<Result>> op(const KelvarnApiService&, Request)
// or, for an operation without a request record,
//   asio::awaitable<ApiResult<Result>> op(const KelvarnApiService&).
template <class Op>
struct OperationTraits;

template <class Result, class Request>
struct OperationTraits<asio::awaitable<ApiResult<Result>> (*)(const KelvarnApiService&, Request)> {
  using request = std::remove_cvref_t<Request>;
  using result = Result;
};

template <class Result>
struct OperationTraits<asio::awaitable<ApiResult<Result>> (*)(const KelvarnApiService&)> {
  using request = void;
  using result = Result;
};

// A ledger operation: params read into its request record (none read for an
// operation without one), the operation run on the service, its result record
// written as a value with sorted keys, an ApiError answered as -32000.
enum class Lock { Read, Write };

template <auto Op, Lock Mode = Lock::Read>
asio::awaitable<JsonRpcOutcome> ledger_method(const JsonRpcState& state, const std::string&,
                                              nlohmann::json params) {
  using Traits = OperationTraits<decltype(Op)>;
  using Request = typename Traits::request;
  using Outcome = ApiResult<typename Traits::result>;
  std::optional<Outcome> outcome;
  auto run = [&](asio::awaitable<Outcome> op) -> asio::awaitable<Outcome> {
    if constexpr (Mode == Lock::Write) {
      return state.service.on_writer(std::move(op));
    } else {
      return op;
    }
  };
  if constexpr (std::is_void_v<Request>) {
    auto op = run(Op(state.service));
    outcome.emplace(co_await std::move(op));
  } else {
    auto request = parse_params<Request>(params);
    if (!request) co_return std::unexpected(invalid_params(request.error()));
    Request read = std::move(*request);
    auto op = run(Op(state.service, std::move(read)));
    outcome.emplace(co_await std::move(op));
  }
  if (!*outcome) co_return std::unexpected(operation_failed(outcome->error()));
  // Writing a record into a dynamic value has no failure of its own.
  co_return core::json::write_json_value(**outcome);
}

asio::awaitable<JsonRpcOutcome> auth_method(const JsonRpcState& state, const std::string& method,
                                            nlohmann::json params) {
  co_return handle_auth_methods(state.auth_mode, method, params);
}

// The method table: one row per method, found by exact comparison of the
// whole name. A name without a row is answered -32601.
constexpr MethodRow kMethods[] = {
    {"spine.create", &ledger_method<&spine_create, Lock::Write>},
    {"spine.get", &ledger_method<&spine_get>},
    {"spine.list", &ledger_method<&spine_list>},
    {"spine.status", &ledger_method<&spine_status>},
    {"spine.seal", &ledger_method<&spine_seal, Lock::Write>},
    {"entry.append", &ledger_method<&entry_append, Lock::Write>},
    {"entry.append_batch", &ledger_method<&entry_append_batch, Lock::Write>},
    {"entry.get", &ledger_method<&entry_get>},
    {"entry.get_tip", &ledger_method<&entry_get_tip>},
    {"entry.list", &ledger_method<&entry_list>},
    {"auth.check", &auth_method},
    {"auth.mode", &auth_method},
    {"auth.peer_info", &auth_method},
};

MethodHandler find_method(std::string_view name) {
  for (const MethodRow& row : kMethods) {
    if (row.name == name) return row.handler;
  }
  return nullptr;
}

}  // namespace

asio::awaitable<JsonRpcOutcome> handle_jsonrpc_request(const JsonRpcState& state,
                                                       std::string method, nlohmann::json params) {
  // The gate comes first: a protected name is refused before anything else,
  // even when it names no method or its params cannot be read.
  if (state.auth_mode == AuthMode::Enforced && method_requires_auth(method)) {
    co_return std::unexpected(auth_required(method));
  }
  const MethodHandler handler = find_method(method);
  if (handler == nullptr) co_return std::unexpected(method_not_found(method));
  co_return co_await handler(state, method, std::move(params));
}

}  // namespace kelvarn::api
