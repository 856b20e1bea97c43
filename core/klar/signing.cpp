/*
 * Asks the crypto provider to sign a message and returns the signature as canonical Base64.
 * provider_call_future builds a peer for the socket through provider_peer, makes one JSON-RPC call
 * with call_line_peer within `limit`, and reads the reply text as a SignResponse.
 * sign_with_crypto_provider builds the params, takes the next id from the shared config, makes
 * that call, then decodes and re-encodes the returned signature.
 */
#include "core/klar/signing.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/crypto/base64.hpp"
#include "core/klar/initiator.hpp"
#include "core/log_targets.hpp"

namespace kelvarn::core::klar {

namespace {

// Prefix of every error this file produces, giving messages like "crypto provider
// crypto.sign_ed25519 ...".
constexpr std::string_view kLabel = "crypto provider";

}  // namespace

asio::awaitable<Result<SignResponse>> provider_call_future(std::string socket_path,
                                                           std::string method,
                                                           nlohmann::json params, std::uint64_t id,
                                                           const KlarEnvironment& env,
                                                           std::chrono::milliseconds limit) {
  // A handshake failure on this peer is reported under "KLAR client handshake failed" and logged
  // to the crypto provider target.
  LinePeer peer = provider_peer(std::move(socket_path), env, logs::crypto_provider.name,
                                "KLAR client handshake failed");
  auto call = call_line_peer(std::move(peer), kLabel, method, id, std::move(params), limit);
  auto text = co_await std::move(call);
  // Transport and JSON-RPC errors from the call pass through unchanged.
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto response = read_sign_response(*text);
  // Reply text that is not a valid SignResponse becomes an invalid_json error naming the method
  // and the reader's message.
  if (!response) {
    co_return std::unexpected(KelvarnError::ipc(
        IpcPhase::invalid_json(),
        fmt::format("{} {} result deserialize: {}", kLabel, method, response.error())));
  }
  co_return std::move(*response);
}

asio::awaitable<Result<std::string>> sign_with_crypto_provider(std::vector<std::uint8_t> message,
                                                               SigningProviderConfig& config,
                                                               const KlarEnvironment& env,
                                                               std::chrono::milliseconds limit) {
  nlohmann::json params = nlohmann::json::object();
  params["message"] = crypto::base64_encode(message);
  // key_id is sent only when configured, otherwise the field is left out.
  if (config.key_id) params["key_id"] = *config.key_id;
  // fetch_add returns the value before incrementing, so the first call uses id 1 and leaves 2;
  // being atomic, concurrent callers never share an id.
  const std::uint64_t id = config.next_request_id.fetch_add(1);
  auto call = provider_call_future(config.socket_path, "crypto.sign_ed25519", std::move(params), id,
                                   env, limit);
  auto response = co_await std::move(call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->algorithm) {
    logs::crypto_provider().trace("crypto provider signed with algorithm algorithm={}",
                                  *response->algorithm);
  }
  // Decoding then re-encoding rejects signatures that are not valid Base64 and returns the
  // canonical form.
  auto signature = crypto::base64_decode(response->signature);
  if (!signature) {
    co_return std::unexpected(KelvarnError::ipc(
        IpcPhase::invalid_json(),
        fmt::format("crypto provider signature base64 decode: {}", signature.error())));
  }
  co_return crypto::base64_encode(*signature);
}

}  // namespace kelvarn::core::klar
