#include "api/jsonrpc/envelope.hpp"

#include <array>
#include <charconv>
#include <exception>
#include <utility>

#include <spdlog/logger.h>

#include "api/jsonrpc/error_codes.hpp"
#include "core/json/record_impl.hpp"
#include "core/json/writer.hpp"
#include "core/log_targets.hpp"

namespace kelvarn::api {
namespace {

constexpr std::array<MethodAlias, 14> kAliases = {{
    {"ledger.get", "spine.get"},
    {"session.get", "spine.get"},
    {"ledger.state", "spine.get"},
    {"session.state", "spine.get"},
    {"ledger.create", "spine.create"},
    {"session.create", "spine.create"},
    {"commit.session", "session.commit"},
    {"provenance.commit", "session.commit"},
    {"capability.list", "capabilities.list"},
    {"vantid.capabilities", "capabilities.list"},
    {"permanent-storage.getCommit", "permanence.get_commit"},
    {"permanent-storage.healthCheck", "permanence.health_check"},
    {"permanent-storage.verifyCommit", "permanence.verify_commit"},
    {"permanent-storage.commitSession", "permanence.commit_session"},
}};

}  // namespace

JsonRpcResponse JsonRpcResponse::invalid_version(nlohmann::json id) {
  return failure({kJsonRpcInvalidRequest, "jsonrpc version must be \"2.0\"", std::nullopt},
                 std::move(id));
}

JsonRpcResponse JsonRpcResponse::failure(JsonRpcError error, nlohmann::json id) {
  JsonRpcResponse r;
  r.error = std::move(error);
  r.id = std::move(id);
  return r;
}

std::expected<JsonRpcRequest, std::string> jsonrpc_request_from_value(nlohmann::json& value) {
  // Both are read as any value, so taking them out first changes nothing but
  // the copy: they read as null either way.
  nlohmann::json params;
  nlohmann::json id;
  if (value.is_object()) {
    if (auto it = value.find("params"); it != value.end()) params = std::move(*it);
    if (auto it = value.find("id"); it != value.end()) id = std::move(*it);
  }
  auto read = core::json::read_json_value<JsonRpcRequest>(value);
  if (!read) {
    // What was taken out goes back: the value is freed whole, where it was built.
    if (value.is_object()) {
      if (auto it = value.find("params"); it != value.end()) *it = std::move(params);
      if (auto it = value.find("id"); it != value.end()) *it = std::move(id);
    }
    return std::unexpected(std::move(read.error().message));
  }
  if (value.is_object()) {
    read->params = std::move(params);
    read->id = std::move(id);
  }
  return std::move(*read);
}

std::span<const MethodAlias> method_aliases() {
  return kAliases;
}

std::string_view canonical_method_name(std::string_view method) {
  for (const MethodAlias& alias : kAliases) {
    if (alias.received == method) return alias.canonical;
  }
  return method;
}

void append_jsonrpc_response(std::string& out, const JsonRpcResponse& response) {
  out += R"({"jsonrpc":"2.0")";
  if (response.result) {
    out += R"(,"result":)";
    out += *response.result;
  }
  if (response.error) {
    const JsonRpcError& e = *response.error;
    out += R"(,"error":{"code":)";
    std::array<char, 16> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), e.code).ptr;
    out.append(digits.data(), end);
    out += R"(,"message":)";
    core::json::append_json_string(out, e.message);
    if (e.data) {
      out += R"(,"data":)";
      core::json::append_json_text(out, *e.data);
    }
    out += '}';
  }
  append_response_tail(out, response.id);
}

void append_result_head(std::string& out) {
  out += R"({"jsonrpc":"2.0","result":)";
}

void append_response_tail(std::string& out, const nlohmann::json& id) {
  out += R"(,"id":)";
  core::json::append_json_text(out, id);
  out += '}';
}

std::string serialize_jsonrpc_response(const JsonRpcResponse& response) {
  // Writing has no failure of its own; running out of memory on a huge
  // result is the one way it can fail, and is answered with the fixed body.
  try {
    std::string out;
    // Room for the envelope around the result and the line end that the
    // line exchange adds, so that the text is written without growing.
    out.reserve(128 + (response.result ? response.result->size() : 0));
    append_jsonrpc_response(out, response);
    return out;
  } catch (const std::exception& e) {
    core::logs::jsonrpc_server().error("Failed to serialize JSON-RPC response: {}", e.what());
    return std::string(kSerializationFailureBody);
  }
}

}  // namespace kelvarn::api

namespace kelvarn::core::json {

template struct ValueCodec<api::JsonRpcRequest>;

}  // namespace kelvarn::core::json
