#pragma once
// Phase 3: the client nonce of the first request, the server nonce, the key
// schedule (HKDF-SHA256 over the handshake's session key), and the encrypted
// frame body: a 12-byte random nonce, then the ChaCha20-Poly1305 ciphertext
// and its 16-byte tag, with no associated data.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/crypto.hpp"
#include "core/error.hpp"

namespace kelvarn::core::klar {

using SessionKey = crypto::Key32;

// The smallest encrypted body: a nonce and a tag around an empty plaintext.
inline constexpr std::size_t kMinPhase3Frame = 28;

// The two directional keys, wiped when destroyed.
struct KlarSessionKeys {
  SessionKey server_to_client{};  // encrypts what the service sends
  SessionKey client_to_server{};  // decrypts what the service receives
  KlarSessionKeys() = default;
  KlarSessionKeys(const KlarSessionKeys&) = delete;
  KlarSessionKeys& operator=(const KlarSessionKeys&) = delete;
  ~KlarSessionKeys();
};

// The decoded "client_nonce" of a request line that is a JSON object whose
// "method" is exactly "klar.negotiate" and whose "params" object holds the
// nonce as strict Base64; nothing otherwise (never an error).
std::optional<std::vector<std::uint8_t>> extract_client_nonce(std::string_view line);

// 32 random bytes, or the Ipc Read error "KLAR Phase 3 nonce generation: {}".
Result<std::array<std::uint8_t, 32>> generate_phase3_nonce();

// HKDF-SHA256: salt = client nonce then server nonce, input keying material =
// the session key, info "klar-session-v1-c2s" and "klar-session-v1-s2c".
void derive_session_keys(const SessionKey& session_key, std::span<const std::uint8_t> client_nonce,
                         std::span<const std::uint8_t> server_nonce, KlarSessionKeys& out);

// An encrypted frame's body for `plaintext`, with a fresh random nonce. Ipc
// Write errors "KLAR Phase 3 nonce generation: {}" or "KLAR Phase 3 encrypt: {}".
Result<std::string> seal_phase3_frame(const SessionKey& key, std::string_view plaintext);

// The plaintext of an encrypted frame's body. Ipc Read errors "KLAR Phase 3
// frame too short: {} bytes (need >= 28)" or "KLAR Phase 3 decrypt: {}".
Result<std::string> open_phase3_frame(const SessionKey& key, std::string_view body);

}  // namespace kelvarn::core::klar
