#pragma once
// A stand-in for the family's signing provider: it really signs, with an
// Ed25519 key of its own (OpenSSL), generated at start or made from a 32-byte
// seed.
//
// Calls (newline-delimited JSON-RPC 2.0; replies with sorted keys):
// - "crypto.sign_ed25519" {message, key_id?}: {"signature": Base64 of the
//   Ed25519 signature of the Base64-decoded message, "algorithm": "ed25519"};
//   a message that is not strict Base64 gets the error -32602.
// A connection whose first line is a KLAR hello gets the KLAR responder role
// first (peer_server.hpp) with the configured family seed; without one, every
// handshake is refused.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/peers/peer_server.hpp"

namespace kelvarn::testing::peers {

struct SigningProviderOptions {
  Behaviour behaviour = Behaviour::normal;
  // The private key's seed; a fresh random key without one.
  std::optional<std::array<std::uint8_t, 32>> key_seed;
  // The family seed the KLAR responder role checks.
  std::optional<std::string> family_seed;
};

class SigningProvider {
 public:
  explicit SigningProvider(std::filesystem::path socket_path, SigningProviderOptions options = {});
  ~SigningProvider();

  const std::filesystem::path& socket_path() const { return server_->socket_path(); }
  std::vector<std::string> lines() const { return server_->lines(); }
  std::size_t connections() const { return server_->connections(); }
  void stop() { server_->stop(); }

  // The raw 32-byte Ed25519 public key.
  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }

  // Whether `signature` is a valid Ed25519 signature of `message` under
  // `public_key`.
  static bool verify(const std::array<std::uint8_t, 32>& public_key,
                     std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> signature);

 private:
  struct Key;
  nlohmann::json sign(const nlohmann::json& params);

  std::unique_ptr<Key> key_;
  std::array<std::uint8_t, 32> public_key_{};
  std::unique_ptr<PeerServer> server_;  // last: stops before the key goes
};

}  // namespace kelvarn::testing::peers
