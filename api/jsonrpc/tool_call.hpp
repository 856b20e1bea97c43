#pragma once
// "tools.call": a tool of the catalogue named with its arguments becomes the
// JSON-RPC method that the tool's row names, with those arguments as params.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/jsonrpc/error_codes.hpp"
#include "api/service/front_end.hpp"
#include "core/json/nlohmann.hpp"

namespace kelvarn::api {

// The method of a tool and the arguments, unchanged, as its params; nothing
// when the name is not exactly a tool's (the arguments are then dropped). No
// tool leads to "tools.call" or "tools.list".
std::optional<std::pair<std::string_view, nlohmann::json>> tool_call_to_method(
    std::string_view tool, nlohmann::json arguments);

struct ToolCall {
  std::string_view method;  // a canonical method name: no alias applies
  nlohmann::json params;
};

// Reads the params of "tools.call" ({"name": text, "arguments": any value,
// an empty object when absent}) and maps the tool. Errors: -32602
// "tools.call requires 'name' string" when there is no name text, -32601
// "unknown tool: {name}" when it names no tool.
std::expected<ToolCall, JsonRpcError> resolve_tool_call(const nlohmann::json& params);

// The answer of a successful call: {"content": [{"text": <the method's result
// as compact JSON text, keys sorted, as the method answers it>, "type":
// "text"}], "isError": false}.
nlohmann::json tool_call_result(std::string result_text);

}  // namespace kelvarn::api
