#pragma once
// The signing-provider settings read at start-up. Entries are signed through
// the provider once its client is part of the service; the settings are read
// and logged now.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bin/config/settings.hpp"
#include "core/types/shared_text.hpp"

namespace kelvarn::bin {

struct SigningProviderConfig {
  std::string socket_path;
  std::optional<std::string> key_id;  // none configured at start-up
  core::Did signer_did;
  // Each signing request takes the current value and increments it; shared
  // by every holder of the settings.
  std::atomic<std::uint64_t> next_request_id{1};
};

// SPIREX_SIGNER_SOCKET (the empty text included), else the deprecated
// QUORVEX_SOCKET (with its WARN line); the signer DID from SPIREX_SIGNER_DID,
// else the anonymous DID. Logs whether signing is enabled. Null when neither
// socket variable is set.
std::shared_ptr<SigningProviderConfig> read_signing_provider_config(const Env& env);

}  // namespace kelvarn::bin
