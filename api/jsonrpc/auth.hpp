#pragma once
// The authentication mode, read from its variable, and the answers of the
// three "auth." methods that describe the gate (api/service/access.hpp).

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/jsonrpc/jsonrpc_state.hpp"

namespace kelvarn::api {

// The mode for a value of KELVARN_AUTH_MODE (nullopt: unset or unreadable).
// ASCII case is ignored, blanks are not trimmed; only "enforced" enforces.
// A value that is neither "enforced" nor "permissive" is logged as a WARN.
AuthMode resolve_auth_mode(std::optional<std::string_view> value);

// Reads KELVARN_AUTH_MODE from the environment. Called once at start-up; the
// mode is then shared by every front end and never read again.
AuthMode auth_mode_from_env();

// "enforced" or "permissive".
std::string_view auth_mode_name(AuthMode mode);

// "auth.mode": the mode, the public names and the public prefixes.
nlohmann::json auth_mode_answer(AuthMode mode);
// "auth.check": whether the name in the params' "method" member (the empty
// name without one) is public, and whether a caller may call it now. Never
// refuses its params.
nlohmann::json auth_check_answer(AuthMode mode, const nlohmann::json& params);
// "auth.peer_info": no caller is ever authenticated.
nlohmann::json auth_peer_info_answer(AuthMode mode);

}  // namespace kelvarn::api
