#pragma once
// The tool catalogue ("tools.list"): the service's operations as 38 tools,
// each with a name, a description and a JSON Schema of its arguments. Built
// once, on first use, and shared read-only.

#include <string_view>

#include "core/json/nlohmann.hpp"

namespace kelvarn::core {

// {"tools": [...]}, built by the first call (concurrent first callers wait
// for it); callers that answer with it copy it.
const nlohmann::json& tools_list_document();

// A new copy of the catalogue.
nlohmann::json build_tools_list();

// {"name", "description", "inputSchema"}, the schema copied in whole.
nlohmann::json make_tool_descriptor(std::string_view name, std::string_view description,
                                    const nlohmann::json& input_schema);

}  // namespace kelvarn::core
