#pragma once
// The authentication mode of the JSON-RPC front end, the public/protected
// split of method names, and the three "auth." methods that describe them.

#include <expected>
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

// False for the public names (the "health." and "auth." prefixes and a few
// exact names), true for every other name, including names of no method.
bool method_requires_auth(std::string_view method);

// Serves "auth.mode", "auth.check" and "auth.peer_info"; any other name gets
// -32601. Never refuses its params.
std::expected<nlohmann::json, JsonRpcError> handle_auth_methods(AuthMode mode,
                                                                std::string_view method,
                                                                const nlohmann::json& params);

}  // namespace kelvarn::api
