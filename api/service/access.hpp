#pragma once
// The authentication gate that both front ends apply before a method runs:
// in enforced mode, only public methods may be called. A row declares its
// method's access; a name that no row serves is public under a public prefix
// and protected otherwise.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "api/service/api_error.hpp"
#include "api/service/operation.hpp"

namespace kelvarn::api {

// Read once at start-up and shared by every front end.
enum class AuthMode : std::uint8_t { Enforced, Permissive };

// Every name under these prefixes is public, served or not.
inline constexpr std::array<std::string_view, 2> kPublicPrefixes = {"health.", "auth."};

// The public methods outside those prefixes, in the order "auth.mode"
// publishes them.
inline constexpr std::array<std::string_view, 7> kPublicMethods = {
    "health",          "identity.get",      "capabilities.list", "lifecycle.status",
    "vantid.announce", "klar.capabilities", "tools.list",
};

// The access of a method name: its row's, or for a name that no row serves,
// the prefix rule's.
Access method_access(std::string_view method);

// The gate: nothing when a caller may call the row's method in `mode`; the
// refusal (PermissionDenied) that both front ends answer with when it may not.
std::optional<ApiError> check_access(AuthMode mode, const OperationRow& row);
// The same for a name that no row serves: JSON-RPC refuses a protected one
// before it answers that there is no such method.
std::optional<ApiError> check_access(AuthMode mode, std::string_view unserved_method);

}  // namespace kelvarn::api
