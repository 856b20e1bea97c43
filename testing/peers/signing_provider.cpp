/*
 * Runs an Ed25519 signer behind a PeerServer. The constructor builds the OpenSSL key from a given
 * or random 32-byte seed, records its raw public key, and only then starts the server with a
 * handler that passes "crypto.sign_ed25519" to sign and answers every other method with -32601.
 * The key sits behind the Key struct so the header needs no OpenSSL types, and the deleters below
 * free OpenSSL objects on every return path. verify is static and needs no instance.
 */
#include "testing/peers/signing_provider.hpp"

#include <openssl/evp.h>

#include <stdexcept>
#include <utility>

#include "core/crypto/base64.hpp"
#include "core/crypto/crypto.hpp"

namespace kelvarn::testing::peers {

namespace {

namespace crypto = core::crypto;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace

struct SigningProvider::Key {
  Pkey pkey;
};

SigningProvider::SigningProvider(std::filesystem::path socket_path, SigningProviderOptions options)
    : key_(std::make_unique<Key>()) {
  // Zero-initialised, then filled from the configured seed or from random bytes, and wiped once
  // the key is made.
  std::array<std::uint8_t, 32> seed{};
  if (options.key_seed) {
    seed = *options.key_seed;
  } else if (!crypto::fill_random(seed)) {
    throw std::runtime_error("random source failed");
  }
  key_->pkey.reset(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  crypto::wipe(seed);
  // In-out for OpenSSL: the buffer's 32 bytes going in, the bytes written coming out.
  std::size_t length = public_key_.size();
  if (!key_->pkey ||
      EVP_PKEY_get_raw_public_key(key_->pkey.get(), public_key_.data(), &length) != 1) {
    throw std::runtime_error("could not make an Ed25519 key");
  }
  // Started only after the key exists, since the handler reads key_ from the server's thread.
  server_ = std::make_unique<PeerServer>(
      std::move(socket_path), options.behaviour,
      json_rpc_connections(std::move(options.family_seed),
                           [this](const std::string& method, const nlohmann::json& params) {
                             if (method != "crypto.sign_ed25519") {
                               return rpc_error(-32601, "method not found");
                             }
                             return sign(params);
                           }));
}

SigningProvider::~SigningProvider() {
  // Stops the server before key_ is destroyed, so no handler call can still be signing.
  server_.reset();
}

nlohmann::json SigningProvider::sign(const nlohmann::json& params) {
  if (!params.is_object() || !params.contains("message") || !params["message"].is_string()) {
    return rpc_error(-32602, "invalid params");
  }
  const auto message = crypto::base64_decode(params["message"].get<std::string>());
  if (!message) return rpc_error(-32602, "invalid params: message is not Base64");
  MdCtx ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> signature{};
  std::size_t length = signature.size();
  // Ed25519 in OpenSSL takes a null digest and one-shot EVP_DigestSign over the whole message.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message->data(), message->size()) != 1) {
    return rpc_error(-32603, "signing failed");
  }
  return rpc_result({{"signature", crypto::base64_encode(std::span(signature.data(), length))},
                     {"algorithm", "ed25519"}});
}

bool SigningProvider::verify(const std::array<std::uint8_t, 32>& public_key,
                             std::span<const std::uint8_t> message,
                             std::span<const std::uint8_t> signature) {
  Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace kelvarn::testing::peers
