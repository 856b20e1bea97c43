/*
 * Turns the compile-time tool catalogue into the tools.list document. For each tool, object_schema
 * and param_schema build a JSON Schema from its Param table, recursing through nested fields.
 * make_tool_descriptor then wraps that schema with the tool's name and description. The finished
 * document is built once and kept in a function-local static.
 */
#include "core/descriptors/tool_catalogue.hpp"

#include <cstdint>
#include <span>

#include "core/descriptors/tool_schemas.hpp"

namespace kelvarn::core {
namespace {

using tools::Param;
using tools::Tool;

// Declared ahead because param_schema and object_schema call each other for nested fields.
nlohmann::json object_schema(std::span<const Param> params, bool lists_required);

nlohmann::json type_value(std::string_view type) {
  const std::size_t bar = type.find('|');
  // A single type is written as a string; "string|object" becomes ["string","object"].
  if (bar == std::string_view::npos) return type;
  nlohmann::json choice = nlohmann::json::array();
  for (std::size_t from = 0;;) {
    const std::size_t end = type.find('|', from);
    // On the last piece, end is npos and substr takes the rest of the view.
    choice.emplace_back(type.substr(from, end - from));
    if (end == std::string_view::npos) return choice;
    from = end + 1;
  }
}

nlohmann::json param_schema(const Param& p) {
  nlohmann::json schema = nlohmann::json::object();
  if (!p.type.empty()) schema["type"] = type_value(p.type);
  schema["description"] = p.description;
  // A negative value means no default; e.g. limit's 100 is written as "default": 100.
  if (p.default_value >= 0) schema["default"] = static_cast<std::uint64_t>(p.default_value);
  if (p.type == "array") {
    // Arrays of scalars get items {"type": item_type}; arrays with fields get a full object schema
    // for each item.
    if (p.fields.empty()) {
      schema["items"] = nlohmann::json::object();
      schema["items"]["type"] = p.item_type;
    } else {
      schema["items"] = object_schema(p.fields, true);
    }
  } else if (!p.fields.empty()) {
    nlohmann::json members = object_schema(p.fields, true);
    // Only properties and required are taken from the nested schema, since this parameter's own
    // type is already set.
    schema["properties"] = std::move(members["properties"]);
    schema["required"] = std::move(members["required"]);
  }
  return schema;
}

nlohmann::json object_schema(std::span<const Param> params, bool lists_required) {
  nlohmann::json properties = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  for (const Param& p : params) {
    properties[std::string(p.name)] = param_schema(p);
    if (p.required) required.emplace_back(p.name);
  }
  nlohmann::json schema = nlohmann::json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // A tool marked lists_required false omits the key instead of writing an empty array; nested
  // fields always list it.
  if (lists_required) schema["required"] = std::move(required);
  return schema;
}

}  // namespace

nlohmann::json make_tool_descriptor(std::string_view name, std::string_view description,
                                    const nlohmann::json& input_schema) {
  nlohmann::json tool = nlohmann::json::object();
  tool["name"] = name;
  tool["description"] = description;
  tool["inputSchema"] = input_schema;
  return tool;
}

nlohmann::json build_tools_list() {
  nlohmann::json tools = nlohmann::json::array();
  tools.get_ref<nlohmann::json::array_t&>().reserve(std::size(tools::kCatalogue));
  for (const Tool& t : tools::kCatalogue) {
    tools.push_back(
        make_tool_descriptor(t.name, t.description, object_schema(t.params, t.lists_required)));
  }
  nlohmann::json doc = nlohmann::json::object();
  doc["tools"] = std::move(tools);
  return doc;
}

const nlohmann::json& tools_list_document() {
  static const nlohmann::json doc = build_tools_list();
  return doc;
}

}  // namespace kelvarn::core
