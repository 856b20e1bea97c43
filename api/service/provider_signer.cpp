#include "api/service/provider_signer.hpp"

#include <utility>

namespace kelvarn::api {

ProviderSigner::ProviderSigner(std::shared_ptr<core::klar::SigningProviderConfig> config,
                               core::klar::KlarEnvironment env)
    : config_(std::move(config)), env_(std::move(env)) {}

asio::awaitable<core::Result<SignatureResult>> ProviderSigner::sign(
    std::vector<std::uint8_t> message) {
  auto call = core::klar::sign_with_crypto_provider(std::move(message), *config_, env_);
  auto signature = co_await std::move(call);
  if (!signature) co_return std::unexpected(std::move(signature.error()));
  co_return SignatureResult{std::move(*signature), "ed25519"};
}

}  // namespace kelvarn::api
