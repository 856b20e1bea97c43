/*
 * Plays the security provider's JSON-RPC methods on a PeerServer built with json_rpc_connections,
 * so it can also answer a KLAR hello on connect. handle routes the three klar methods. create
 * checks the family seed and stores a Session under a fresh token; verify finds that session by
 * token and checks an HMAC of its challenge; negotiate answers from the allowed cipher list.
 * sessions_ belongs to the provider, so a token made on one connection can be verified on another.
 */
#include "testing/peers/security_provider.hpp"

#include <algorithm>
#include <utility>

#include "core/crypto/base64.hpp"
#include "core/crypto/crypto.hpp"
#include "core/net/stream_io.hpp"

namespace kelvarn::testing::peers {

namespace {

namespace crypto = core::crypto;

constexpr std::string_view kSessionKeyInfo = "kelvarn stand-in session key";

std::string random_base64(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  (void)crypto::fill_random(bytes);
  return crypto::base64_encode(bytes);
}

// A string member of the params, or nothing.
std::optional<std::string> text_param(const nlohmann::json& params, const char* name) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(name);
  // A member that is present but not a string counts as missing, and callers then answer invalid
  // params.
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

nlohmann::json invalid_params() {
  return rpc_error(-32602, "invalid params");
}

}  // namespace

SecurityProvider::SecurityProvider(std::filesystem::path socket_path, std::string family_seed,
                                   SecurityProviderOptions options)
    : seed_(std::move(family_seed)),
      options_(std::move(options)),
      server_(std::move(socket_path), options_.behaviour,
              json_rpc_connections(seed_,
                                   [this](const std::string& method, const nlohmann::json& params) {
                                     return handle(method, params);
                                   })) {}

std::vector<std::uint8_t> SecurityProvider::derive_session_key(
    std::string_view family_seed, std::string_view client_ephemeral_pub,
    std::string_view server_ephemeral_pub) {
  // The salt is the client's public key text followed by the server's, as the strings were
  // received, not decoded. Swapping them derives a different key.
  std::string salt(client_ephemeral_pub);
  salt += server_ephemeral_pub;
  // The seed is trimmed as for the handshake HMAC, so "abc\n" and "abc" derive the same key.
  const std::string ikm = trimmed(family_seed);
  return crypto::hkdf_sha256(bytes_of(salt), bytes_of(ikm), bytes_of(kSessionKeyInfo), 32);
}

nlohmann::json SecurityProvider::handle(const std::string& method, const nlohmann::json& params) {
  if (method == "klar.session.create") return create(params);
  if (method == "klar.session.verify") return verify(params);
  if (method == "klar.negotiate") return negotiate(params);
  return rpc_error(-32601, "method not found");
}

nlohmann::json SecurityProvider::create(const nlohmann::json& params) {
  const auto seed = text_param(params, "family_seed");
  if (!seed) return invalid_params();
  const auto decoded = crypto::base64_decode(*seed);
  // The decoded bytes are compared with seed_ as stored, untrimmed, while the HMAC key is trimmed.
  if (!decoded || !std::ranges::equal(*decoded, bytes_of(seed_))) {
    return rpc_error(-32001, "family seed mismatch");
  }
  Session session;
  session.challenge.resize(32);
  (void)crypto::fill_random(session.challenge);
  session.server_ephemeral_pub = random_base64(32);
  const std::string token = "tok-" + random_hex(8);
  nlohmann::json result = {{"session_token", token},
                           {"server_ephemeral_pub", session.server_ephemeral_pub},
                           {"challenge", crypto::base64_encode(session.challenge)}};
  // A token that repeats by chance replaces the earlier session.
  sessions_.insert_or_assign(token, std::move(session));
  return rpc_result(std::move(result));
}

nlohmann::json SecurityProvider::verify(const nlohmann::json& params) {
  const auto token = text_param(params, "session_token");
  const auto client_pub = text_param(params, "client_ephemeral_pub");
  const auto response = text_param(params, "response");
  const auto cipher = text_param(params, "preferred_cipher");
  // preferred_cipher must be a string, but it is only echoed back, never checked.
  if (!token || !client_pub || !response || !cipher) return invalid_params();
  const auto session = sessions_.find(*token);
  const std::string key = trimmed(seed_);
  // reject_verification forces false even for a correct response. An unknown token also gives
  // verified false rather than an RPC error.
  const bool verified = !options_.reject_verification && session != sessions_.end() &&
                        *response == crypto::base64_encode(crypto::hmac_sha256(
                                         bytes_of(key), session->second.challenge));
  if (!verified) return rpc_result({{"verified", false}});
  nlohmann::json result = {{"verified", true},
                           {"session_id", options_.session_id.value_or("klar-" + random_hex(8))},
                           {"cipher", *cipher}};
  if (options_.session_key != SessionKeyMode::none) {
    // session is valid here, because verified required it to be found.
    auto session_key = derive_session_key(seed_, *client_pub, session->second.server_ephemeral_pub);
    // short_ drops the last byte, so a 31-byte key goes out instead of 32.
    if (options_.session_key == SessionKeyMode::short_) session_key.pop_back();
    result["session_key"] = crypto::base64_encode(session_key);
  }
  return rpc_result(std::move(result));
}

nlohmann::json SecurityProvider::negotiate(const nlohmann::json& params) {
  const auto cipher = text_param(params, "cipher");
  // session_token must be a string but is never looked up.
  if (!cipher || !text_param(params, "session_token")) return invalid_params();
  // Acceptance is an exact string match against allowed_ciphers. The cipher is echoed either way.
  const bool accepted =
      std::ranges::find(options_.allowed_ciphers, *cipher) != options_.allowed_ciphers.end();
  return rpc_result({{"cipher", *cipher}, {"accepted", accepted}});
}

}  // namespace kelvarn::testing::peers
