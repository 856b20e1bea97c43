/*
 * Checks the Phase 3 helpers directly: which request lines yield a client nonce, that derived keys
 * equal HKDF-SHA256 computed here over the same salt and labels, that server nonces differ between
 * draws, and that frame bodies are laid out as nonce, ciphertext and tag and are refused when
 * short, opened under the wrong key or altered.
 */
#include "core/klar/session_keys.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/peers/peer_server.hpp"

namespace kelvarn::core::klar {
namespace {

using Bytes = std::vector<std::uint8_t>;

using kelvarn::testing::peers::bytes_of;

// Deterministic test key with byte k equal to seed + 7k, wrapping at 256; seed 3 gives 3, 10, 17,
// and so on, so different seeds give different keys.
SessionKey key_of(std::uint8_t seed) {
  SessionKey key{};
  for (std::size_t k = 0; k < key.size(); ++k) key[k] = static_cast<std::uint8_t>(seed + 7 * k);
  return key;
}

// ------------------------------------------------------------------ client nonce

TEST(ClientNonce, TakenOnlyFromANegotiateRequestWithCanonicalBase64) {
  struct Case {
    std::string_view line;
    std::optional<Bytes> nonce;
  };
  // The first two cases show that field order, extra fields and an empty nonce do not matter; the
  // rest fail on method case or spacing, a non-string method, missing or non-object parts, a wrong
  // nonce type or name, non-canonical or spaced Base64, a non-object top level, trailing text,
  // non-JSON and empty input.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"klar.negotiate","params":{"session_id":"s","client_nonce":"AAAA"},"id":1})",
       Bytes{0, 0, 0}},
      {R"({"params":{"client_nonce":"AQI="},"method":"klar.negotiate"})", Bytes{1, 2}},
      // An empty nonce is a nonce.
      {R"({"method":"klar.negotiate","params":{"client_nonce":""}})", Bytes{}},
      {R"({"method":"KLAR.negotiate","params":{"client_nonce":"AAAA"}})", std::nullopt},
      {R"({"method":"klar.negotiate ","params":{"client_nonce":"AAAA"}})", std::nullopt},
      {R"({"method":["klar.negotiate"],"params":{"client_nonce":"AAAA"}})", std::nullopt},
      {R"({"params":{"client_nonce":"AAAA"}})", std::nullopt},
      {R"({"method":"klar.negotiate"})", std::nullopt},
      {R"({"method":"klar.negotiate","params":["AAAA"]})", std::nullopt},
      {R"({"method":"klar.negotiate","params":{"client_nonce":12}})", std::nullopt},
      {R"({"method":"klar.negotiate","params":{"nonce":"AAAA"}})", std::nullopt},
      {R"({"method":"klar.negotiate","params":{"client_nonce":"AQ"}})", std::nullopt},
      {R"({"method":"klar.negotiate","params":{"client_nonce":"QR=="}})", std::nullopt},
      {R"({"method":"klar.negotiate","params":{"client_nonce":"AA AA"}})", std::nullopt},
      {R"([{"method":"klar.negotiate","params":{"client_nonce":"AAAA"}}])", std::nullopt},
      {R"({"method":"klar.negotiate","params":{"client_nonce":"AAAA"}} x)", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_client_nonce(c.line), c.nonce) << c.line;
}

// ------------------------------------------------------------------ keys

TEST(SessionKeys, DerivedWithHkdfOverBothNonces) {
  const SessionKey session = key_of(3);
  const Bytes client{1, 2, 3, 4, 5};
  const auto server = generate_phase3_nonce();
  ASSERT_TRUE(server.has_value());
  // Salt built independently, client nonce first, to compare against what derive_session_keys
  // computes.
  Bytes salt = client;
  salt.insert(salt.end(), server->begin(), server->end());

  KlarSessionKeys keys;
  derive_session_keys(session, client, *server, keys);
  const auto expect = [&](std::string_view label) {
    return crypto::hkdf_sha256(salt, session, bytes_of(label), 32);
  };
  EXPECT_EQ(Bytes(keys.client_to_server.begin(), keys.client_to_server.end()),
            expect("klar-session-v1-c2s"));
  EXPECT_EQ(Bytes(keys.server_to_client.begin(), keys.server_to_client.end()),
            expect("klar-session-v1-s2c"));
  // The two labels must give two different keys.
  EXPECT_NE(keys.client_to_server, keys.server_to_client);

  // Without a client nonce the salt is the server nonce alone.
  KlarSessionKeys bare;
  // An empty client nonce is accepted, and the salt then consists of the server nonce alone.
  derive_session_keys(session, {}, *server, bare);
  EXPECT_EQ(Bytes(bare.client_to_server.begin(), bare.client_to_server.end()),
            crypto::hkdf_sha256(*server, session, bytes_of("klar-session-v1-c2s"), 32));
  // Adding the client nonce to the salt must change the result.
  EXPECT_NE(bare.client_to_server, keys.client_to_server);
}

TEST(SessionKeys, ServerNoncesAreFresh) {
  const auto a = generate_phase3_nonce();
  const auto b = generate_phase3_nonce();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Two 32-byte random draws are expected to differ.
  EXPECT_NE(*a, *b);
}

// ------------------------------------------------------------------ encrypted frames

TEST(Phase3Frame, IsNonceThenCiphertextThenTag) {
  const SessionKey key = key_of(9);
  // A fixed nonce shows that open_phase3_frame accepts any body laid out as nonce then sealed
  // output, not only its own.
  const crypto::AeadNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto sealed = crypto::chacha20_poly1305_seal(key, nonce, bytes_of("{\"id\":1}"));
  std::string body(nonce.begin(), nonce.end());
  body.append(sealed.begin(), sealed.end());
  EXPECT_EQ(open_phase3_frame(key, body), "{\"id\":1}");

  const auto ours = seal_phase3_frame(key, "{\"id\":1}");
  ASSERT_TRUE(ours.has_value());
  // An 8-byte plaintext plus 28 bytes of nonce and tag gives 36.
  EXPECT_EQ(ours->size(), 8 + kMinPhase3Frame);
  EXPECT_EQ(open_phase3_frame(key, *ours), "{\"id\":1}");
  // Each frame has a nonce of its own.
  EXPECT_NE(seal_phase3_frame(key, "{\"id\":1}"), ours);
}

TEST(Phase3Frame, SmallestBodyOpensToNothing) {
  const SessionKey key = key_of(1);
  const auto body = seal_phase3_frame(key, "");
  ASSERT_TRUE(body.has_value());
  // An empty plaintext yields the smallest body, nonce and tag only, exactly kMinPhase3Frame
  // bytes.
  ASSERT_EQ(body->size(), kMinPhase3Frame);
  EXPECT_EQ(open_phase3_frame(key, *body), "");
}

TEST(Phase3Frame, RefusesShortWrongKeyAndTamperedBodies) {
  const SessionKey key = key_of(1);
  // 27 bytes is one short of the minimum and is rejected by length before any decryption.
  const auto short_body = open_phase3_frame(key, std::string(27, '\0'));
  ASSERT_FALSE(short_body.has_value());
  EXPECT_EQ(short_body.error().to_string(),
            "ipc error (read): KLAR Phase 3 frame too short: 27 bytes (need >= 28)");

  const auto body = seal_phase3_frame(key, "payload");
  ASSERT_TRUE(body.has_value());
  std::vector<std::string> refused;
  refused.push_back(*body);  // opened with another key below
  // Flipping one bit in the nonce (byte 0), the first ciphertext byte (12) or the last tag byte
  // must each make authentication fail.
  for (const std::size_t at : {std::size_t{0}, std::size_t{12}, body->size() - 1}) {
    std::string flipped = *body;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    refused.push_back(flipped);
  }
  for (std::size_t k = 0; k < refused.size(); ++k) {
    // Entry 0 is the untouched body opened under key_of(2), so that failure comes from the wrong
    // key alone.
    const auto opened = open_phase3_frame(k == 0 ? key_of(2) : key, refused[k]);
    ASSERT_FALSE(opened.has_value()) << k;
    ASSERT_EQ(opened.error().kind(), KelvarnError::Kind::Ipc);
    EXPECT_EQ(opened.error().as_ipc()->phase, IpcPhase::read());
    EXPECT_TRUE(opened.error().as_ipc()->message.starts_with("KLAR Phase 3 decrypt: "))
        << opened.error().to_string();
  }
}

}  // namespace
}  // namespace kelvarn::core::klar
