#pragma once
// The authentication mode, read from KELVARN_AUTH_MODE at start-up.

#include <optional>
#include <string_view>

#include "api/service/access.hpp"

namespace kelvarn::bin {

// The mode for a value of KELVARN_AUTH_MODE (nullopt: unset or unreadable).
// ASCII case is ignored, blanks are not trimmed; only "enforced" enforces.
// A value that is neither "enforced" nor "permissive" is logged as a WARN.
api::AuthMode resolve_auth_mode(std::optional<std::string_view> value);

// Reads KELVARN_AUTH_MODE from the environment. Called once at start-up; the
// mode is then shared by every front end and never read again.
api::AuthMode auth_mode_from_env();

}  // namespace kelvarn::bin
