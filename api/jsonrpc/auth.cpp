/*
 * Builds the JSON answers of the three "auth." introspection methods from the front end's AuthMode
 * and the public-name tables. None of them reads or changes other state, so each answer depends
 * only on its arguments.
 */
#include "api/jsonrpc/auth.hpp"

#include <string>

namespace kelvarn::api {

std::string_view auth_mode_name(AuthMode mode) {
  return mode == AuthMode::Enforced ? "enforced" : "permissive";
}

nlohmann::json auth_mode_answer(AuthMode mode) {
  nlohmann::json names = nlohmann::json::array();
  for (std::string_view name : kPublicMethods) names.push_back(std::string(name));
  nlohmann::json prefixes = nlohmann::json::array();
  // Each prefix is listed with a trailing "*", so "health." appears as "health.*".
  for (std::string_view prefix : kPublicPrefixes) prefixes.push_back(std::string(prefix) + "*");
  return nlohmann::json{
      {"mode", auth_mode_name(mode)},
      {"public_methods", std::move(names)},
      {"public_prefixes", std::move(prefixes)},
  };
}

nlohmann::json auth_check_answer(AuthMode mode, const nlohmann::json& params) {
  // Stays empty unless params is an object whose "method" member is a string, so null, arrays and
  // non-string members all examine the empty name.
  std::string examined;
  if (params.is_object()) {
    const auto it = params.find("method");
    if (it != params.end() && it->is_string()) examined = it->get<std::string>();
  }
  // Refused only when the name is protected and the mode is enforced; permissive mode allows every
  // name.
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
