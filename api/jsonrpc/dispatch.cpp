#include "api/jsonrpc/dispatch.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "api/jsonrpc/auth.hpp"
#include "api/jsonrpc/error_codes.hpp"
#include "api/jsonrpc/tool_call.hpp"
#include "api/service/capability_document.hpp"
#include "api/service/health_ops.hpp"
#include "api/service/operation.hpp"
#include "core/descriptors/identity_document.hpp"
#include "core/descriptors/registration_payload.hpp"
#include "core/descriptors/tool_catalogue.hpp"
#include "core/json/writer.hpp"
#include "core/log_targets.hpp"
#include "core/version.hpp"

namespace kelvarn::api {
namespace {

JsonRpcError invalid_params(std::string_view reader_message) {
  return {kJsonRpcInvalidParams, fmt::format("invalid params: {}", reader_message), std::nullopt};
}

JsonRpcError auth_required(const ApiError& refusal) {
  return {kJsonRpcAuthRequired, refusal.text(), std::nullopt};
}

JsonRpcError operation_failed(const ApiError& error) {
  return {kJsonRpcServerError, error.to_string(), std::nullopt};
}

// "lifecycle.status": the server's own status, mode and uptime.
nlohmann::json lifecycle_status(const FrontEnd& state) {
  const auto elapsed = std::chrono::steady_clock::now() - state.service.start_time();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  return {{"auth_mode", auth_mode_name(state.auth_mode)},
          {"status", state.status},
          {"uptime_secs", static_cast<std::uint64_t>(secs < 0 ? 0 : secs)},
          {"vantid", kHealthServiceName},
          {"version", core::kServiceVersion}};
}

// What a request came to: an error, an operation that ran and holds its
// result, or the result text of a method answered without an operation.
struct Outcome {
  std::optional<JsonRpcError> error;
  BoundOperationPtr op;
  std::string text;
};

// Appends the response; the length it has, past `result_limit` counted but
// not kept (see answer_jsonrpc_request).
std::size_t append_outcome(std::string& out, Outcome& outcome, nlohmann::json& id,
                           std::size_t result_limit) {
  const std::size_t mark = out.size();
  // Writing has no failure of its own; running out of memory on a huge
  // result is the one way it can fail, and is answered with the fixed object.
  try {
    if (outcome.error) {
      JsonRpcResponse response = JsonRpcResponse::failure(std::move(*outcome.error), std::move(id));
      append_jsonrpc_response(out, response);
      id = std::move(response.id);  // still the caller's
      return out.size() - mark;
    }
    append_result_head(out);
    std::size_t uncounted = 0;  // result bytes counted past the limit, not kept
    if (outcome.op) {
      const std::size_t start = out.size();
      const std::size_t whole = outcome.op->append_result_json(out, result_limit);
      uncounted = whole - (out.size() - start);
    } else {
      out += outcome.text;
    }
    append_response_tail(out, id);
    return out.size() - mark + uncounted;
  } catch (const std::exception& e) {
    core::logs::jsonrpc_server().error("Failed to serialize JSON-RPC response: {}", e.what());
    out.resize(mark);
    out += kSerializationFailureBody;
    return out.size() - mark;
  }
}

// Runs `method`, whose row is `row` (null for none); `pass` as for
// run_operation.
asio::awaitable<Outcome> run_request(const FrontEnd& state, std::string_view method,
                                     const OperationRow* row, const nlohmann::json& params,
                                     core::MemoryBudget::StartPass* pass);

// "tools.call": the tool's method runs as a request of its own (the gate
// included), and its result is handed back as text. No tool leads back here.
asio::awaitable<Outcome> call_tool(const FrontEnd& state, const nlohmann::json& params,
                                   core::MemoryBudget::StartPass* pass) {
  Outcome outcome;
  auto call = resolve_tool_call(params);
  if (!call) {
    outcome.error = std::move(call.error());
    co_return outcome;
  }
  Outcome nested =
      co_await run_request(state, call->method, find_operation(call->method), call->params, pass);
  if (nested.error) {
    outcome.error = std::move(nested.error);
    co_return outcome;
  }
  std::string result = std::move(nested.text);
  if (nested.op) nested.op->append_result_json(result);
  outcome.text = core::json::dump(tool_call_result(std::move(result)));
  co_return outcome;
}

// The answer text of a method that the front end answers from its own state,
// touching no ledger state. The fixed documents are written once, on first
// use.
std::string describe(const FrontEnd& state, FrontEndMethod method, const nlohmann::json& params) {
  switch (method) {
    case FrontEndMethod::AuthMode:
      return core::json::dump(auth_mode_answer(state.auth_mode));
    case FrontEndMethod::AuthCheck:
      return core::json::dump(auth_check_answer(state.auth_mode, params));
    case FrontEndMethod::AuthPeerInfo:
      return core::json::dump(auth_peer_info_answer(state.auth_mode));
    case FrontEndMethod::CapabilitiesList: {
      static const std::string text = core::json::dump(capabilities_document());
      return text;
    }
    case FrontEndMethod::IdentityGet: {
      static const std::string text = core::json::dump(core::identity_document());
      return text;
    }
    case FrontEndMethod::ToolsList: {
      static const std::string text = core::json::dump(core::tools_list_document());
      return text;
    }
    case FrontEndMethod::LifecycleStatus:
      return core::json::dump(lifecycle_status(state));
    case FrontEndMethod::VantidAnnounce:
      return core::json::dump(core::build_registration_payload(state.socket_path));
    case FrontEndMethod::ToolsCall:
    case FrontEndMethod::None:
      break;
  }
  return {};
}

asio::awaitable<Outcome> run_request(const FrontEnd& state, std::string_view method,
                                     const OperationRow* row, const nlohmann::json& params,
                                     core::MemoryBudget::StartPass* pass) {
  Outcome outcome;
  // The gate comes first: a protected name is refused before anything else,
  // even when it names no method or its params cannot be read.
  const std::optional<ApiError> refused =
      row != nullptr ? check_access(state.auth_mode, *row) : check_access(state.auth_mode, method);
  if (refused) {
    outcome.error = auth_required(*refused);
    co_return outcome;
  }
  if (row == nullptr) {
    outcome.error = method_not_found(method);
    co_return outcome;
  }
  if (row->front_end == FrontEndMethod::ToolsCall) co_return co_await call_tool(state, params, pass);
  if (row->front_end != FrontEndMethod::None) {
    outcome.text = describe(state, row->front_end, params);
    co_return outcome;
  }
  auto bound = row->bind_json(state.service, params);
  if (!bound) {
    outcome.error = invalid_params(bound.error());
    co_return outcome;
  }
  outcome.op = std::move(*bound);
  co_await run_operation(row->mode, *outcome.op, pass);
  if (const ApiError* error = outcome.op->error()) outcome.error = operation_failed(*error);
  co_return outcome;
}

}  // namespace

asio::awaitable<std::size_t> answer_jsonrpc_request(const FrontEnd& state, JsonRpcRequest& request,
                                                    bool notification, std::string& out,
                                                    std::size_t result_limit,
                                                    core::MemoryBudget::StartPass* pass) {
  const std::string_view method = canonical_method_name(request.method);
  const OperationRow* row = find_operation(method);
  Outcome outcome = co_await run_request(state, method, row, request.params, pass);
  if (notification) co_return 0;
  const std::size_t length = append_outcome(out, outcome, request.id, result_limit);
  if (row != nullptr) note_answer_size(*row, length);
  co_return length;
}

bool answers_small(const nlohmann::json& request) {
  if (!any_method_answers_large() || !request.is_object()) return true;
  const auto method = request.find("method");
  if (method == request.end() || !method->is_string()) return true;
  const OperationRow* row =
      find_operation(canonical_method_name(method->get_ref<const std::string&>()));
  return row == nullptr || answers_small(*row);
}

}  // namespace kelvarn::api
