/*
 * Turns the params of a "tools.call" request into the JSON-RPC method and params the named tool
 * stands for, and wraps a method's result text as the call's answer. resolve_tool_call checks for
 * an object with a string "name", then tool_call_to_method looks the name up with
 * find_tool_operation and pairs the row's method with the arguments as they came.
 */
#include "api/jsonrpc/tool_call.hpp"

#include "api/jsonrpc/error_codes.hpp"
#include "api/service/operation.hpp"

namespace kelvarn::api {

std::optional<std::pair<std::string_view, nlohmann::json>> tool_call_to_method(
    std::string_view tool, nlohmann::json arguments) {
  const OperationRow* row = find_tool_operation(tool);
  if (row == nullptr) return std::nullopt;
  return std::pair{row->method, std::move(arguments)};
}

std::expected<ToolCall, JsonRpcError> resolve_tool_call(const nlohmann::json& params) {
  // find is called only on an object; for null, arrays and scalars, end() stands in so the single
  // check below refuses all of them.
  const auto name = params.is_object() ? params.find("name") : params.end();
  if (!params.is_object() || name == params.end() || !name->is_string()) {
    return std::unexpected(
        JsonRpcError{kJsonRpcInvalidParams, "tools.call requires 'name' string", std::nullopt});
  }
  const auto args = params.find("arguments");
  const std::string& tool = name->get_ref<const std::string&>();
  // A missing "arguments" becomes an empty object, while a present one, even null or an array, is
  // passed on as is.
  auto mapped = tool_call_to_method(tool, args == params.end() ? nlohmann::json::object() : *args);
  if (!mapped) {
    return std::unexpected(
        JsonRpcError{kJsonRpcMethodNotFound, "unknown tool: " + tool, std::nullopt});
  }
  return ToolCall{mapped->first, std::move(mapped->second)};
}

nlohmann::json tool_call_result(std::string result_text) {
  nlohmann::json text = nlohmann::json::object();
  text["text"] = std::move(result_text);
  text["type"] = "text";
  nlohmann::json result = nlohmann::json::object();
  result["content"] = nlohmann::json::array({std::move(text)});
  result["isError"] = false;
  return result;
}

}  // namespace kelvarn::api
