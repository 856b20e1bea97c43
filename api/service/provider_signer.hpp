#pragma once
// The signer that asks the configured signing provider for each signature.

#include <cstdint>
#include <memory>
#include <vector>

#include "api/service/signer.hpp"
#include "core/klar/environment.hpp"
#include "core/klar/signing.hpp"

namespace kelvarn::api {

class ProviderSigner final : public Signer {
 public:
  ProviderSigner(std::shared_ptr<core::klar::SigningProviderConfig> config,
                 core::klar::KlarEnvironment env);

  // One provider call per signature; the signature comes back as canonical
  // Base64 and the algorithm is always "ed25519". Failures are the call's
  // Ipc errors.
  asio::awaitable<core::Result<SignatureResult>> sign(std::vector<std::uint8_t> message) override;

 private:
  std::shared_ptr<core::klar::SigningProviderConfig> config_;
  core::klar::KlarEnvironment env_;
};

}  // namespace kelvarn::api
