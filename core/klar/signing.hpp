#pragma once
// Signing through the signing provider: one "crypto.sign_ed25519" call per
// signature over a fresh Unix-socket connection (preceded by the KLAR
// initiator in strict mode), one reply line within the call deadline.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json/nlohmann.hpp"
#include "core/klar/environment.hpp"
#include "core/transport/line_client.hpp"
#include "core/values/shared_text.hpp"

namespace kelvarn::core::klar {

// The signing provider's settings, read once at start-up and shared by
// every front end.
struct SigningProviderConfig {
  std::string socket_path;
  std::optional<std::string> key_id;  // none configured at start-up
  Did signer_did;
  // Each signing request takes the current value and increments it.
  std::atomic<std::uint64_t> next_request_id{1};
};

struct SignResponse {
  std::string signature;  // Base64 of the signature bytes, as the provider sent it
  std::optional<std::string> algorithm;
};

// Reads a SignResponse from its JSON text (object or array form); the error
// is the reader's text.
std::expected<SignResponse, std::string> read_sign_response(std::string_view text);

// One provider call: connect to the socket, the initiator in strict mode
// (its failure fails the call with an Ipc Connect error, nothing sent), the
// request line, the reply line, all within `limit`. Errors are labelled
// "crypto provider".
asio::awaitable<Result<SignResponse>> provider_call_future(
    std::string socket_path, std::string method, nlohmann::json params, std::uint64_t id,
    const KlarEnvironment& env, std::chrono::milliseconds limit = kLineCallTimeout);

// Signs `message` (an entry's canonical bytes) with the configured provider:
// takes the next request id, calls "crypto.sign_ed25519", and returns the
// signature re-encoded as canonical Base64 (an Ipc InvalidJson error "crypto
// provider signature base64 decode: {}" when it does not decode).
asio::awaitable<Result<std::string>> sign_with_crypto_provider(
    std::vector<std::uint8_t> message, SigningProviderConfig& config, const KlarEnvironment& env,
    std::chrono::milliseconds limit = kLineCallTimeout);

}  // namespace kelvarn::core::klar
