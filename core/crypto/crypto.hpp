#pragma once
// The cryptographic primitives of the secure channel, over OpenSSL's EVP
// interfaces: HMAC-SHA256 (RFC 2104), HKDF-SHA256 (RFC 5869),
// ChaCha20-Poly1305 (RFC 8439), the system's random source, and wiping of
// secrets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kelvarn::core::crypto {

using Key32 = std::array<std::uint8_t, 32>;
using Digest32 = std::array<std::uint8_t, 32>;
using AeadNonce = std::array<std::uint8_t, 12>;
inline constexpr std::size_t kAeadTagSize = 16;

// Any key length; a key longer than 64 bytes is hashed first.
Digest32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// HKDF-SHA256 extract then expand; an empty salt acts as 32 zero bytes.
// `length` is at most 255 * 32.
std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> salt,
                                      std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> info, std::size_t length);

// The ciphertext followed by the 16-byte tag.
std::vector<std::uint8_t> chacha20_poly1305_seal(const Key32& key, const AeadNonce& nonce,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::span<const std::uint8_t> aad = {});

// The plaintext of `sealed` (ciphertext then tag), or a text saying why it
// was refused (too short for a tag, or not authentic).
std::expected<std::vector<std::uint8_t>, std::string> chacha20_poly1305_open(
    const Key32& key, const AeadNonce& nonce, std::span<const std::uint8_t> sealed,
    std::span<const std::uint8_t> aad = {});

// Fills `out` from the operating system's random source (getrandom, retried
// when a signal interrupts it); the error text of the source on failure.
std::expected<void, std::string> fill_random(std::span<std::uint8_t> out);

// Overwrites `secret` with zeros in a way the compiler keeps.
void wipe(std::span<std::uint8_t> secret);

template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& secret) {
  wipe(std::span<std::uint8_t>(secret));
}

// Overwrites a secret held as text with zeros, keeping its length.
void wipe(std::string& secret);

// Runs `run` when it goes out of scope, however the scope is left (a
// coroutine destroyed while suspended included):
//   WipeOnExit wipe_text{[&] { wipe(text); }};
template <class F>
struct WipeOnExit {
  F run;
  ~WipeOnExit() { run(); }
};
// Spelled out for compilers without deduction for aggregates (clang 16).
template <class F>
WipeOnExit(F) -> WipeOnExit<F>;

}  // namespace kelvarn::core::crypto
