/*
 * Builds the signing-provider config from the environment, or returns null when no socket variable
 * is set.
 */
#include "bin/server/signing_settings.hpp"

#include "core/log_targets.hpp"

namespace kelvarn::bin {

std::shared_ptr<SigningProviderConfig> read_signing_provider_config(const Env& env) {
  auto socket = env_as_set(env, "SPIREX_SIGNER_SOCKET");
  if (!socket) {
    // The deprecated name is read only when the new one is not set, so when both are set the new
    // value is used with no warning.
    socket = env_as_set(env, "QUORVEX_SOCKET");
    if (socket) {
      core::logs::env_resolution().warn(
          "QUORVEX_SOCKET is deprecated \u2014 migrate to SPIREX_SIGNER_SOCKET");
    }
  }
  auto& log = core::logs::service();
  if (!socket) {
    log.info("Spirex signing disabled (SPIREX_SIGNER_SOCKET not set)");
    return nullptr;
  }
  log.info("Spirex signing enabled via SPIREX_SIGNER_SOCKET={}", *socket);
  auto config = std::make_shared<SigningProviderConfig>();
  config->socket_path = std::move(*socket);
  const auto did = env_as_set(env, "SPIREX_SIGNER_DID");
  // A set SPIREX_SIGNER_DID is used as given, even when empty.
  config->signer_did = did ? core::Did(*did) : core::default_did();
  return config;
}

}  // namespace kelvarn::bin
