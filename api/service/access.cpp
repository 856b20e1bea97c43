/*
 * Resolves a method's access from its operation row or the public-prefix rule, and refuses
 * non-public methods under enforced auth.
 */
#include "api/service/access.hpp"

#include <fmt/format.h>

namespace kelvarn::api {
namespace {

// For example, unserved "health.ping" is public through "health.", while unserved "health" matches
// no prefix and is protected.
Access prefix_access(std::string_view method) {
  for (std::string_view prefix : kPublicPrefixes) {
    if (method.starts_with(prefix)) return Access::Public;
  }
  return Access::Protected;
}

// Permissive mode passes every method; only Enforced with non-Public access yields the refusal.
std::optional<ApiError> gate(AuthMode mode, std::string_view method, Access access) {
  if (mode != AuthMode::Enforced || access == Access::Public) return std::nullopt;
  return ApiError::permission_denied(
      fmt::format("method \"{}\" requires authentication (auth mode: enforced)", method));
}

}  // namespace

Access method_access(std::string_view method) {
  const OperationRow* row = find_operation(method);
  return row != nullptr ? row->access : prefix_access(method);
}

std::optional<ApiError> check_access(AuthMode mode, const OperationRow& row) {
  return gate(mode, row.method, row.access);
}

std::optional<ApiError> check_access(AuthMode mode, std::string_view unserved_method) {
  return gate(mode, unserved_method, prefix_access(unserved_method));
}

}  // namespace kelvarn::api
