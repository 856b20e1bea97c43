// "tools.call": which method each tool of the catalogue calls, how its params
// are read, and the answer that wraps the method's result.

#include "api/jsonrpc/tool_call.hpp"

#include <algorithm>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/descriptors/method_registry.hpp"
#include "core/descriptors/tool_catalogue.hpp"
#include "core/json/writer.hpp"

namespace kelvarn::api {
namespace {

// For each tool in the catalogue document, the expected method is the name with its first
// underscore turned into a dot, unless the irregular table gives it. The mapped method must also
// appear in kMethodRegistry.
TEST(ToolCallTest, EveryCatalogueToolMapsOntoARegistryMethod) {
  // Renamed beyond the first underscore: the bond ledger's three tools and the
  // plural "capabilities.list".
  const std::map<std::string, std::string> irregular = {
      {"bonding_ledger_store", "bonding.ledger.store"},
      {"bonding_ledger_retrieve", "bonding.ledger.retrieve"},
      {"bonding_ledger_list", "bonding.ledger.list"},
      {"capability_list", "capabilities.list"},
  };
  for (const auto& tool : core::tools_list_document().at("tools")) {
    const std::string name = tool.at("name");
    auto mapped = tool_call_to_method(name, nlohmann::json::object());
    ASSERT_TRUE(mapped) << name;
    std::string expected = name;
    // Only the first underscore changes: "trust_event_count" becomes "trust.event_count", so the
    // later underscore stays.
    expected[expected.find('_')] = '.';
    if (auto it = irregular.find(name); it != irregular.end()) expected = it->second;
    EXPECT_EQ(mapped->first, expected);
    EXPECT_NE(std::ranges::find(core::kMethodRegistry, mapped->first), core::kMethodRegistry.end());
  }
}

// Empty names, dotted method names, case changes, one letter short or long, leading space, and
// names formed from methods that have no tool must all map to nothing.
TEST(ToolCallTest, OnlyExactToolNamesMap) {
  for (const char* name :
       {"", "spine.create", "SPINE_CREATE", "spine_creat", "spine_createe", " spine_create",
        "capabilities_list", "tools_list", "tools_call", "lifecycle_status", "klar_negotiate"}) {
    EXPECT_FALSE(tool_call_to_method(name, nlohmann::json::object())) << name;
  }
}

// Null, an array, negative zero and a nested object must each dump to the same text after mapping,
// so the arguments are neither checked nor reshaped.
TEST(ToolCallTest, ArgumentsPassThroughUnchanged) {
  for (const nlohmann::json& args :
       {nlohmann::json(nullptr), nlohmann::json::array({1, "x"}), nlohmann::json(-0.0),
        nlohmann::json{{"spine_id", "s"}, {"extra", {{"deep", true}}}}}) {
    auto mapped = tool_call_to_method("spine_get", args);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(core::json::dump(mapped->second), core::json::dump(args));
  }
}

TEST(ToolCallTest, ResolvesCallParams) {
  // A case either resolves to `method` with params that dump as `args`, or is refused, with method
  // and args null and the error equal to `code` and `message`.
  struct Case {
    const char* params;
    const char* method;  // null: refused with `code` and `message`
    const char* args;
    int code;
    const char* message;
  };
  // The accepted rows show that key order in params does not matter, that a missing "arguments"
  // dumps as "{}", and that an explicit null stays null.
  const Case cases[] = {
      {R"({"name":"spine_get","arguments":{"spine_id":"s"}})", "spine.get", R"({"spine_id":"s"})"},
      {R"({"name":"trust_event_count"})", "trust.event_count", "{}"},
      {R"({"name":"capability_list","arguments":null})", "capabilities.list", "null"},
      {R"({"arguments":[1],"name":"bonding_ledger_store"})", "bonding.ledger.store", "[1]"},
      {"null", nullptr, nullptr, -32602, "tools.call requires 'name' string"},
      {R"(["spine_get"])", nullptr, nullptr, -32602, "tools.call requires 'name' string"},
      {R"({"arguments":{}})", nullptr, nullptr, -32602, "tools.call requires 'name' string"},
      {R"({"name":7})", nullptr, nullptr, -32602, "tools.call requires 'name' string"},
      {R"({"name":"tools_call","arguments":{}})", nullptr, nullptr, -32601,
       "unknown tool: tools_call"},
      {R"({"name":"spine.get"})", nullptr, nullptr, -32601, "unknown tool: spine.get"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    auto call = resolve_tool_call(nlohmann::json::parse(c.params));
    if (c.method) {
      // On failure the refusal message is printed, so the case that went wrong can be told apart.
      ASSERT_TRUE(call) << call.error().message;
      EXPECT_EQ(call->method, c.method);
      EXPECT_EQ(core::json::dump(call->params), c.args);
    } else {
      ASSERT_FALSE(call);
      // The whole error is compared, including the empty third field.
      EXPECT_EQ(call.error(), (JsonRpcError{c.code, c.message, std::nullopt}));
    }
  }
}

// The inner result is dumped with keys sorted and 2.0 kept as a float, then embedded as an escaped
// string within the dumped wrapper, whose own keys are sorted too.
TEST(ToolCallTest, ResultCarriesCompactSortedText) {
  const nlohmann::json result = {{"b", 1}, {"a", {{"d", 2.0}, {"c", nlohmann::json::array()}}}};
  EXPECT_EQ(core::json::dump(tool_call_result(core::json::dump(result))),
            R"({"content":[{"text":"{\"a\":{\"c\":[],\"d\":2.0},\"b\":1}","type":"text"}],)"
            R"("isError":false})");
}

}  // namespace
}  // namespace kelvarn::api
