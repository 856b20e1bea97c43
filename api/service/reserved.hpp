#pragma once
// The service's own identities and spines. DIDs under the reserved prefix
// belong to the service, and the spines of its system ledgers are written
// only by their ledger operations: every other write that names one is
// refused here, before anything is built or appended.

#include <string_view>

#include "api/service/api_error.hpp"
#include "api/service/kelvarn_api_service.hpp"
#include "core/values/uuid.hpp"

namespace kelvarn::api {

// DIDs under this prefix are the service's own.
inline constexpr std::string_view kReservedDidPrefix = "did:vantid:kelvarn:";

constexpr bool is_reserved_did(std::string_view did) {
  return did.starts_with(kReservedDidPrefix);
}

// PermissionDenied "spine {} is reserved for the service" for a system
// ledger's spine; nothing for any other spine.
ApiResult<void> check_caller_may_write(const KelvarnApiService& svc, const core::Uuid& spine_id);

// PermissionDenied "owner {} is reserved for the service" for a reserved
// DID named as the owner of a new spine or commit.
ApiResult<void> check_owner_not_reserved(std::string_view owner);

}  // namespace kelvarn::api
