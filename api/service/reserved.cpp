#include "api/service/reserved.hpp"

#include <fmt/format.h>

namespace kelvarn::api {

ApiResult<void> check_caller_may_write(const KelvarnApiService& svc, const core::Uuid& spine_id) {
  if (!svc.ledger().is_system_spine(spine_id)) return {};
  return std::unexpected(ApiError::permission_denied(
      fmt::format("spine {} is reserved for the service", spine_id.to_string())));
}

ApiResult<void> check_owner_not_reserved(std::string_view owner) {
  if (!is_reserved_did(owner)) return {};
  return std::unexpected(
      ApiError::permission_denied(fmt::format("owner {} is reserved for the service", owner)));
}

}  // namespace kelvarn::api
