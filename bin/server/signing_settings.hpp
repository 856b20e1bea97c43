#pragma once
// The signing-provider settings read at start-up; with them, appended
// entries and session commits are signed through the provider.

#include <memory>

#include "bin/config/settings.hpp"
#include "core/klar/signing.hpp"

namespace kelvarn::bin {

using core::klar::SigningProviderConfig;

// SPIREX_SIGNER_SOCKET (the empty text included), else the deprecated
// QUORVEX_SOCKET (with its WARN line); the signer DID from SPIREX_SIGNER_DID,
// else the anonymous DID. Logs whether signing is enabled. Null when neither
// socket variable is set.
std::shared_ptr<SigningProviderConfig> read_signing_provider_config(const Env& env);

}  // namespace kelvarn::bin
