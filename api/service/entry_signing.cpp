/*
 * Signs the entry's canonical bytes through the given signer, then stores the returned signature
 * and a fixed "ed25519" algorithm tag in the entry's metadata; both failure paths return before
 * the metadata is touched, so a failed call leaves the entry unchanged.
 */
#include "api/service/entry_signing.hpp"

#include <string>
#include <utility>

#include "core/canonical/canonical.hpp"

namespace kelvarn::api {

asio::awaitable<ApiResult<void>> sign_entry(Signer& signer, core::Entry& entry) {
  auto message = core::to_canonical_bytes(entry);
  if (!message) co_return std::unexpected(api_error_from_core(message.error()));
  auto signature = co_await signer.sign(std::move(*message));
  if (!signature) co_return std::unexpected(api_error_from_core(signature.error()));
  entry.metadata.insert_or_assign(std::string(kSignatureKey), std::move(signature->signature));
  entry.metadata.insert_or_assign(std::string(kSignatureAlgKey), "ed25519");
  co_return ApiResult<void>{};
}

}  // namespace kelvarn::api
