#pragma once
// A stand-in for the family's security provider: it verifies family
// membership against its family seed S and hands out real session keys.
//
// Calls (newline-delimited JSON-RPC 2.0; replies with sorted keys):
// - "klar.session.create" {family_seed}: the error -32001 "family seed
//   mismatch" unless the Base64-decoded seed equals S; else
//   {"session_token":"tok-<16 hex>","server_ephemeral_pub":Base64(32 random
//   bytes),"challenge":Base64(32 random bytes)}.
// - "klar.session.verify" {session_token, client_ephemeral_pub, response,
//   preferred_cipher}: verified when `response` equals
//   Base64(HMAC-SHA256(key = S without surrounding white space, message = the
//   token's decoded challenge)). A verified answer carries "session_id"
//   ("klar-<16 hex>"), "cipher" (the preferred cipher) and "session_key":
//   Base64(HKDF-SHA256(salt = the UTF-8 bytes of the client_ephemeral_pub text
//   followed by those of the server_ephemeral_pub text, ikm = S without
//   surrounding white space, info = "kelvarn stand-in session key", 32 bytes)).
//   A client that knows S derives the same key (derive_session_key below); the
//   encrypted end-to-end client depends on exactly this rule.
// - "klar.negotiate" {session_token, cipher}: {"cipher": cipher, "accepted":
//   whether the cipher is allowed}.
// A connection whose first line is a KLAR hello gets the KLAR responder role
// first (peer_server.hpp), with S as the family seed.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/peers/peer_server.hpp"

namespace kelvarn::testing::peers {

enum class SessionKeyMode : std::uint8_t {
  full,   // 32 bytes
  none,   // no session key in the verify answer
  short_  // 31 bytes: no key the service can use
};

struct SecurityProviderOptions {
  Behaviour behaviour = Behaviour::normal;
  SessionKeyMode session_key = SessionKeyMode::full;
  // The session id of every verified answer instead of a random one.
  std::optional<std::string> session_id;
  // Answer every verification with {"verified": false}.
  bool reject_verification = false;
  std::vector<std::string> allowed_ciphers = {"chacha20-poly1305", "chacha20_poly1305"};
};

class SecurityProvider {
 public:
  SecurityProvider(std::filesystem::path socket_path, std::string family_seed,
                   SecurityProviderOptions options = {});

  const std::filesystem::path& socket_path() const { return server_.socket_path(); }
  std::vector<std::string> lines() const { return server_.lines(); }
  std::size_t connections() const { return server_.connections(); }
  void stop() { server_.stop(); }

  // The session key of a verified session, as the stand-in derives it.
  static std::vector<std::uint8_t> derive_session_key(std::string_view family_seed,
                                                      std::string_view client_ephemeral_pub,
                                                      std::string_view server_ephemeral_pub);

 private:
  struct Session {
    std::vector<std::uint8_t> challenge;
    std::string server_ephemeral_pub;
  };

  nlohmann::json handle(const std::string& method, const nlohmann::json& params);
  nlohmann::json create(const nlohmann::json& params);
  nlohmann::json verify(const nlohmann::json& params);
  nlohmann::json negotiate(const nlohmann::json& params);

  std::string seed_;
  SecurityProviderOptions options_;
  // Touched only by the server's thread.
  std::map<std::string, Session, std::less<>> sessions_;
  PeerServer server_;  // last: stops before the state above goes
};

}  // namespace kelvarn::testing::peers
