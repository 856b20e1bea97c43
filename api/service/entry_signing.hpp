#pragma once
// Signing an entry through the service's signer before it is appended: the
// signature covers the entry as built and goes into its metadata, so the
// entry's hash covers the signature too. Every operation that signs what it
// appends uses this.

#include <string_view>

#include <asio/awaitable.hpp>

#include "api/service/api_error.hpp"
#include "api/service/signer.hpp"
#include "core/types/entry.hpp"

namespace kelvarn::api {

// Metadata keys of an entry signed through the signer.
inline constexpr std::string_view kSignatureKey = "spirex_signature";
inline constexpr std::string_view kSignatureAlgKey = "spirex_signature_alg";

// Signs the entry's canonical form and records the signature in its
// metadata; the entry's own signature field stays empty. On failure the
// entry is unchanged.
asio::awaitable<ApiResult<void>> sign_entry(Signer& signer, core::Entry& entry);

}  // namespace kelvarn::api
