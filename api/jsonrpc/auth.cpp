#include "api/jsonrpc/auth.hpp"

#include <array>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "api/jsonrpc/error_codes.hpp"
#include "core/log.hpp"
#include "core/text/ascii.hpp"

namespace kelvarn::api {
namespace {

constexpr std::string_view kLogTarget = "kelvarn_api::jsonrpc";

// Exact public names, in the order "auth.mode" lists them.
constexpr std::array<std::string_view, 7> kPublicMethods = {
    "health",          "identity.get",      "capabilities.list", "lifecycle.status",
    "vantid.announce", "klar.capabilities", "tools.list",
};

// The value as it may appear in a log line: printable ASCII kept, quotes and
// backslashes escaped, every other byte as \xNN.
std::string loggable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

}  // namespace

AuthMode resolve_auth_mode(std::optional<std::string_view> value) {
  if (!value) return AuthMode::Permissive;
  const std::string lowered = core::ascii_lower(*value);
  if (lowered == "enforced") return AuthMode::Enforced;
  if (lowered != "permissive") {
    core::log_target(kLogTarget)
        .warn(
            "KELVARN_AUTH_MODE=\"{}\" is neither \"enforced\" nor \"permissive\"; "
            "authentication mode is permissive",
            loggable(*value));
  }
  return AuthMode::Permissive;
}

AuthMode auth_mode_from_env() {
  const char* raw = std::getenv("KELVARN_AUTH_MODE");
  if (raw == nullptr) return resolve_auth_mode(std::nullopt);
  return resolve_auth_mode(std::string_view(raw));
}

std::string_view auth_mode_name(AuthMode mode) {
  return mode == AuthMode::Enforced ? "enforced" : "permissive";
}

bool method_requires_auth(std::string_view method) {
  if (method.size() > 6 && method.starts_with("health.")) return false;
  if (method.starts_with("auth.")) return false;
  for (std::string_view name : kPublicMethods) {
    if (method == name) return false;
  }
  return true;
}

std::expected<nlohmann::json, JsonRpcError> handle_auth_methods(AuthMode mode,
                                                                std::string_view method,
                                                                const nlohmann::json& params) {
  const std::string mode_name(auth_mode_name(mode));
  if (method == "auth.mode") {
    nlohmann::json names = nlohmann::json::array();
    for (std::string_view name : kPublicMethods) names.push_back(std::string(name));
    return nlohmann::json{
        {"mode", mode_name},
        {"public_methods", std::move(names)},
        {"public_prefixes", nlohmann::json::array({"health.*", "auth.*"})},
    };
  }
  if (method == "auth.check") {
    std::string examined;
    if (params.is_object()) {
      const auto it = params.find("method");
      if (it != params.end() && it->is_string()) examined = it->get<std::string>();
    }
    const bool protected_name = method_requires_auth(examined);
    return nlohmann::json{
        {"access", protected_name ? "protected" : "public"},
        {"allowed", !(protected_name && mode == AuthMode::Enforced)},
        {"method", std::move(examined)},
        {"mode", mode_name},
    };
  }
  if (method == "auth.peer_info") {
    // No caller is ever authenticated: nothing a client sends is a credential.
    return nlohmann::json{
        {"auth_mode", mode_name},
        {"authenticated", false},
        {"peer_id", nullptr},
        {"transport", "json-rpc"},
    };
  }
  return std::unexpected(method_not_found(method));
}

}  // namespace kelvarn::api
