/*
 * Maps a tools.call request onto the JSON-RPC method its tool stands for, and wraps result text as
 * a tool result. resolve_tool_call checks the params, looks up the tool name in the route table
 * through tool_call_to_method, and passes the arguments on unchanged. tool_call_result puts the
 * text into a single text content item.
 */
#include "core/descriptors/tool_call.hpp"

#include "core/json/writer.hpp"

namespace kelvarn::core {
namespace {

struct Route {
  std::string_view tool;
  std::string_view method;
};

// Kept beside the catalogue's order; the names are matched exactly.
constexpr Route kRoutes[] = {
    {"spine_create", "spine.create"},
    {"spine_get", "spine.get"},
    {"spine_list", "spine.list"},
    {"spine_status", "spine.status"},
    {"spine_seal", "spine.seal"},
    {"entry_append", "entry.append"},
    {"entry_get", "entry.get"},
    {"entry_get_tip", "entry.get_tip"},
    {"entry_list", "entry.list"},
    {"entry_append_batch", "entry.append_batch"},
    {"certificate_mint", "certificate.mint"},
    {"certificate_mint_batch", "certificate.mint_batch"},
    {"certificate_get", "certificate.get"},
    {"certificate_transfer", "certificate.transfer"},
    {"certificate_loan", "certificate.loan"},
    {"certificate_return", "certificate.return"},
    {"certificate_verify", "certificate.verify"},
    {"certificate_lifecycle", "certificate.lifecycle"},
    {"certificate_history", "certificate.history"},
    {"slice_anchor", "slice.anchor"},
    {"slice_checkout", "slice.checkout"},
    {"proof_generate_inclusion", "proof.generate_inclusion"},
    {"proof_verify_inclusion", "proof.verify_inclusion"},
    {"session_dehydrate", "session.dehydrate"},
    {"session_commit", "session.commit"},
    {"braid_commit", "braid.commit"},
    {"anchor_publish", "anchor.publish"},
    {"anchor_publish_batch", "anchor.publish_batch"},
    {"anchor_verify", "anchor.verify"},
    {"bonding_ledger_store", "bonding.ledger.store"},
    {"bonding_ledger_retrieve", "bonding.ledger.retrieve"},
    {"bonding_ledger_list", "bonding.ledger.list"},
    {"trust_anchor", "trust.anchor"},
    {"trust_query", "trust.query"},
    {"trust_event_count", "trust.event_count"},
    {"health_check", "health.check"},
    {"capability_list", "capabilities.list"},
    {"identity_get", "identity.get"},
};

// The JSON-RPC 2.0 codes for invalid params and for method not found.
constexpr std::int32_t kInvalidParams = -32602;
constexpr std::int32_t kMethodNotFound = -32601;

}  // namespace

std::optional<std::pair<std::string_view, nlohmann::json>> tool_call_to_method(
    std::string_view tool, nlohmann::json arguments) {
  // A linear scan with exact, case-sensitive comparison. A name with no route yields nullopt, and
  // so does a dotted method name such as "spine.create".
  for (const Route& r : kRoutes) {
    if (r.tool == tool) return std::pair{r.method, std::move(arguments)};
  }
  return std::nullopt;
}

std::expected<ToolCall, ToolCallError> resolve_tool_call(const nlohmann::json& params) {
  // find is called only on objects. For any other params, end() is used, so the single check below
  // rejects non-objects, a missing name and a non-string name alike.
  const auto name = params.is_object() ? params.find("name") : params.end();
  if (!params.is_object() || name == params.end() || !name->is_string()) {
    return std::unexpected(ToolCallError{kInvalidParams, "tools.call requires 'name' string"});
  }
  const auto args = params.find("arguments");
  const std::string& tool = name->get_ref<const std::string&>();
  // Missing arguments become an empty object, so a tool without parameters can be called with just
  // a name. Present arguments are passed on as they are, even when they are not an object.
  auto mapped = tool_call_to_method(tool, args == params.end() ? nlohmann::json::object() : *args);
  // E.g. the name "spine.create" fails here with -32601 and the message "unknown tool:
  // spine.create".
  if (!mapped) return std::unexpected(ToolCallError{kMethodNotFound, "unknown tool: " + tool});
  return ToolCall{mapped->first, std::move(mapped->second)};
}

nlohmann::json tool_call_result(std::string result_text) {
  nlohmann::json text = nlohmann::json::object();
  text["text"] = std::move(result_text);
  text["type"] = "text";
  nlohmann::json result = nlohmann::json::object();
  // content is always an array of one text item, and isError is written as false on every call.
  result["content"] = nlohmann::json::array({std::move(text)});
  result["isError"] = false;
  return result;
}

}  // namespace kelvarn::core
