#pragma once
// The answers of the three "auth." methods that describe the gate
// (api/service/access.hpp).

#include <optional>
#include <string_view>

#include "api/service/front_end.hpp"
#include "core/json/nlohmann.hpp"

namespace kelvarn::api {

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
