#include "api/jsonrpc/auth.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "core/log.hpp"
#include "core/text/ascii.hpp"

namespace kelvarn::api {
namespace {

constexpr std::string_view kLogTarget = "kelvarn_api::jsonrpc";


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

nlohmann::json auth_mode_answer(AuthMode mode) {
  nlohmann::json names = nlohmann::json::array();
  for (std::string_view name : kPublicMethods) names.push_back(std::string(name));
  nlohmann::json prefixes = nlohmann::json::array();
  for (std::string_view prefix : kPublicPrefixes) prefixes.push_back(std::string(prefix) + "*");
  return nlohmann::json{
      {"mode", auth_mode_name(mode)},
      {"public_methods", std::move(names)},
      {"public_prefixes", std::move(prefixes)},
  };
}

nlohmann::json auth_check_answer(AuthMode mode, const nlohmann::json& params) {
  std::string examined;
  if (params.is_object()) {
    const auto it = params.find("method");
    if (it != params.end() && it->is_string()) examined = it->get<std::string>();
  }
  const bool protected_name = method_access(examined) == Access::Protected;
  return nlohmann::json{
      {"access", protected_name ? "protected" : "public"},
      {"allowed", !(protected_name && mode == AuthMode::Enforced)},
      {"method", std::move(examined)},
      {"mode", auth_mode_name(mode)},
  };
}

nlohmann::json auth_peer_info_answer(AuthMode mode) {
  // Nothing a client sends is a credential.
  return nlohmann::json{
      {"auth_mode", auth_mode_name(mode)},
      {"authenticated", false},
      {"peer_id", nullptr},
      {"transport", "json-rpc"},
  };
}

}  // namespace kelvarn::api
