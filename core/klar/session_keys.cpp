/*
 * Derives and uses the Phase 3 keys that follow a KLAR handshake's 32-byte session key.
 * extract_client_nonce takes the client's nonce from its klar.negotiate request line,
 * generate_phase3_nonce supplies the server's, and derive_session_keys uses both, client first, as
 * the HKDF salt for one key per direction. seal_phase3_frame and open_phase3_frame then wrap and
 * unwrap each frame body as a random nonce followed by ChaCha20-Poly1305 output under one of those
 * keys. Intermediate key material and the keys held in KlarSessionKeys are wiped after use.
 */
#include "core/klar/session_keys.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "core/crypto/base64.hpp"
#include "core/json/nlohmann.hpp"
#include "core/json/source.hpp"

namespace kelvarn::core::klar {

namespace {

// Method name compared exactly, case and whitespace included, when looking for the client nonce.
constexpr std::string_view kNegotiateMethod = "klar.negotiate";
// HKDF info strings, one per direction, so the two keys differ even though salt and session key
// are shared; the assertion pins both at 19 bytes.
constexpr std::string_view kClientToServerLabel = "klar-session-v1-c2s";
constexpr std::string_view kServerToClientLabel = "klar-session-v1-s2c";
static_assert(kClientToServerLabel.size() == 19 && kServerToClientLabel.size() == 19);

// A byte view over `text` without copying; it is valid only while `text`'s storage lives.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One directional key: HKDF-SHA256 expanded to exactly one block.
void derive_key(const SessionKey& session_key, std::span<const std::uint8_t> salt,
                std::string_view label, SessionKey& out) {
  // Requests out.size() bytes (32 for a SessionKey), so the copy below fills `out` exactly; the
  // temporary vector is wiped so only `out` keeps the derived key.
  std::vector<std::uint8_t> okm =
      crypto::hkdf_sha256(salt, session_key, as_bytes(label), out.size());
  std::copy(okm.begin(), okm.end(), out.begin());
  crypto::wipe(okm);
}

}  // namespace

// Wipes both directional keys on destruction; copying is deleted, so no unwiped copy of a
// KlarSessionKeys can exist.
KlarSessionKeys::~KlarSessionKeys() {
  crypto::wipe(server_to_client);
  crypto::wipe(client_to_server);
}

// Every failed check returns nullopt rather than an error, so a line that is not a negotiate
// request with a valid nonce is simply passed over.
std::optional<std::vector<std::uint8_t>> extract_client_nonce(std::string_view line) {
  json::ReadError error;
  const auto value = json::parse_json(line, error);
  if (!value || !value->is_object()) return std::nullopt;
  const auto method = value->find("method");
  if (method == value->end() || !method->is_string() ||
      method->get_ref<const std::string&>() != kNegotiateMethod) {
    return std::nullopt;
  }
  const auto params = value->find("params");
  if (params == value->end() || !params->is_object()) return std::nullopt;
  const auto nonce = params->find("client_nonce");
  if (nonce == params->end() || !nonce->is_string()) return std::nullopt;
  // An empty nonce string decodes to an empty vector and is still returned as a nonce.
  auto decoded = crypto::base64_decode(nonce->get_ref<const std::string&>());
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

Result<std::array<std::uint8_t, 32>> generate_phase3_nonce() {
  std::array<std::uint8_t, 32> nonce{};
  // The nonce is zero-initialised first; a fill failure becomes a read-phase error carrying the
  // generator's message.
  if (auto filled = crypto::fill_random(nonce); !filled) {
    return std::unexpected(KelvarnError::ipc(
        IpcPhase::read(), fmt::format("KLAR Phase 3 nonce generation: {}", filled.error())));
  }
  return nonce;
}

void derive_session_keys(const SessionKey& session_key, std::span<const std::uint8_t> client_nonce,
                         std::span<const std::uint8_t> server_nonce, KlarSessionKeys& out) {
  // Salt is client nonce then server nonce; a 5-byte client nonce and a 32-byte server nonce give
  // a 37-byte salt, and with no client nonce the salt is the server nonce alone.
  std::vector<std::uint8_t> salt;
  salt.reserve(client_nonce.size() + server_nonce.size());
  salt.insert(salt.end(), client_nonce.begin(), client_nonce.end());
  salt.insert(salt.end(), server_nonce.begin(), server_nonce.end());
  // Both keys share salt and input key and differ only by label, so the two derivations are
  // independent of each other's order.
  derive_key(session_key, salt, kServerToClientLabel, out.server_to_client);
  derive_key(session_key, salt, kClientToServerLabel, out.client_to_server);
}

Result<std::string> seal_phase3_frame(const SessionKey& key, std::string_view plaintext) {
  crypto::AeadNonce nonce{};
  // Every call draws a new nonce, so sealing the same plaintext twice gives different bodies.
  if (auto filled = crypto::fill_random(nonce); !filled) {
    return std::unexpected(KelvarnError::ipc(
        IpcPhase::write(), fmt::format("KLAR Phase 3 nonce generation: {}", filled.error())));
  }
  std::vector<std::uint8_t> sealed;
  // Exceptions from the cipher are turned into write-phase errors instead of leaving this
  // function.
  try {
    sealed = crypto::chacha20_poly1305_seal(key, nonce, as_bytes(plaintext));
  } catch (const std::exception& e) {
    return std::unexpected(
        KelvarnError::ipc(IpcPhase::write(), fmt::format("KLAR Phase 3 encrypt: {}", e.what())));
  }
  // Body is nonce then ciphertext and tag; an 8-byte plaintext gives 12 + 8 + 16 = 36 bytes.
  std::string body;
  body.reserve(nonce.size() + sealed.size());
  body.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  body.append(reinterpret_cast<const char*>(sealed.data()), sealed.size());
  return body;
}

Result<std::string> open_phase3_frame(const SessionKey& key, std::string_view body) {
  // Checking the length first guarantees the nonce copy below never reads past `body` and that a
  // tag is present.
  if (body.size() < kMinPhase3Frame) {
    return std::unexpected(KelvarnError::ipc(
        IpcPhase::read(), fmt::format("KLAR Phase 3 frame too short: {} bytes (need >= {})",
                                      body.size(), kMinPhase3Frame)));
  }
  crypto::AeadNonce nonce{};
  std::copy_n(body.begin(), nonce.size(), nonce.begin());
  const auto decrypt_error = [](std::string_view why) {
    return KelvarnError::ipc(IpcPhase::read(), fmt::format("KLAR Phase 3 decrypt: {}", why));
  };
  std::expected<std::vector<std::uint8_t>, std::string> opened;
  try {
    // Everything after the nonce is ciphertext plus tag; an error result and a thrown exception
    // both end as a read-phase "KLAR Phase 3 decrypt" error.
    opened = crypto::chacha20_poly1305_open(key, nonce, as_bytes(body.substr(nonce.size())));
  } catch (const std::exception& e) {
    return std::unexpected(decrypt_error(e.what()));
  }
  if (!opened) return std::unexpected(decrypt_error(opened.error()));
  return std::string(opened->begin(), opened->end());
}

}  // namespace kelvarn::core::klar
