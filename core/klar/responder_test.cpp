// The KLAR responder between an in-memory client and a provider on a real
// Unix socket: a scripted provider where its answers must be exact (session
// ids, keys, ciphers, refusals), none where it must not be reached.

#include "core/klar/responder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "core/crypto/base64.hpp"
#include "core/log.hpp"
#include "testing/peers/peer_server.hpp"
#include "testing/peers/peer_testing.hpp"
#include "testing/support/memory_stream.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::core::klar {
namespace {

using kelvarn::testing::run_sync;
using kelvarn::testing::peers::ScriptedPeer;
using kelvarn::testing::peers::TempDir;

// Log target under which the responder's handshake lines are expected; SetUp raises the whole
// "kelvarn_core::klar" prefix to debug so these lines reach the capture.
constexpr std::string_view kTarget = "kelvarn_core::klar::handshake";

using kelvarn::testing::MemoryStream;

// Prefixes `body` with its length as a 4-byte big-endian count, the framing the framed handshake
// reads and writes; a 5-byte body gets the bytes 0, 0, 0, 5 in front of it.
std::string frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         std::string(body);
}

// Builds one newline-terminated JSON-RPC 2.0 result line with id `id`, as a scripted provider
// writes it; `result` is spliced in as raw text, so it must already be valid JSON.
std::string reply(int id, std::string_view result) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + std::string(result) +
         "}\n";
}

// Answer to request 1 (session creation): the token, server ephemeral key and challenge that the
// responder passes on to the client in its server hello.
const std::string kCreated =
    reply(1, R"({"session_token":"tok-1","server_ephemeral_pub":"c2VydmVy","challenge":"Y2g="})");
// A well-formed session key: Base64 of exactly 32 'k' bytes, so a kept key can be checked through
// its last byte.
const std::string kKey32 = crypto::base64_encode(std::string(32, 'k'));
// Answer to request 3 (cipher negotiation) accepting chacha20-poly1305.
const std::string kAccepted = reply(3, R"({"cipher":"chacha20-poly1305","accepted":true})");

// Answer to request 2 with verified true and cipher "c"; `extra` is appended inside the result
// object, so when not empty it must begin with a comma.
std::string verified(std::string_view extra) {
  return reply(2, R"({"verified":true,"cipher":"c")" + std::string(extra) + "}");
}

// Client hello handed to the NDJSON path as already read; the leading spaces and CRLF ending are
// accepted, as the succeeding NDJSON tests show.
const std::string kNdjsonHello =
    R"(  {"protocol":"klar","version":1,"client_ephemeral_pub":"Y2xpZW50"})"
    "\r\n";
// Client challenge response; its response and preferred_cipher must reappear unchanged in the
// provider's verify request.
const std::string kResponse = R"({"response":"cmVzcA==","preferred_cipher":"chacha20-poly1305"})";

// Each test gets its own io_context, temporary directory with a provider socket path, a KLAR
// environment fixed by seed "seed", and a log capture; `client` is rebuilt by every handshake
// call, so afterwards it holds exactly what the responder wrote in that call.
class Responder : public ::testing::Test {
 protected:
  // Debug level is needed for the handshake and verification lines the tests search for; TearDown
  // resets levels so later tests start from the defaults.
  void SetUp() override { set_level_for("kelvarn_core::klar", LogLevel::debug); }
  void TearDown() override { reset_log_levels(); }

  // The NDJSON handshake of a client that sends `input` after its hello.
  Result<HandshakeOutcome> ndjson(const std::string& input) {
    // Replacing the stream resets `written`, so one test can run several handshakes and check each
    // output on its own.
    client.emplace(input);
    BufferedReader reader(*client);
    std::string hello = kNdjsonHello;
    // The hello goes in as a string already consumed, so the reader supplies only the lines after
    // it.
    return run_sync(ctx, server_handshake_ndjson(path, std::move(hello), reader, *client, env));
  }

  // The framed handshake of a client that sends `input`.
  Result<HandshakeOutcome> framed(const std::string& input) {
    client.emplace(input);
    BufferedReader reader(*client);
    // Unlike the NDJSON path, the framed handshake reads the client hello itself from the stream.
    return run_sync(ctx, server_handshake(reader, *client, path, env));
  }

  asio::io_context ctx;
  TempDir dir;
  std::string path = dir.file("provider.sock");
  KlarEnvironment env = kelvarn::testing::peers::fixed_klar_environment("seed");
  std::optional<MemoryStream> client;
  LogCapture logs;
};

// The session id falls back to the create token unless verify names one, the cipher comes from
// negotiate, and a key is kept only when it is canonical Base64 of exactly 32 bytes; a rejected
// key leaves the handshake successful but keyless.
TEST_F(Responder, RelaysTheHandshakeAndTakesIdCipherAndKeyFromTheProvider) {
  struct Case {
    std::string name;
    std::string verify;
    std::string negotiate;
    std::string session_id;
    std::string cipher;
    bool keyed;
  };
  const std::vector<Case> cases = {
      {"the token when verify names no session", verified(R"(,"session_key":")" + kKey32 + "\""),
       kAccepted, "tok-1", "chacha20-poly1305", true},
      {"verify's own session id", verified(R"(,"session_id":"klar-own")"), kAccepted, "klar-own",
       "chacha20-poly1305", false},
      {"the provider's cipher", verified(R"(,"session_key":")" + kKey32 + "\""),
       reply(3, R"({"cipher":"aes-256-gcm","accepted":true})"), "tok-1", "aes-256-gcm", true},
      {"key not canonical", verified(R"(,"session_key":"QR==")"), kAccepted, "tok-1",
       "chacha20-poly1305", false},
      {"31-byte key",
       verified(R"(,"session_key":")" + crypto::base64_encode(std::string(31, 'k')) + "\""),
       kAccepted, "tok-1", "chacha20-poly1305", false},
      {"33-byte key",
       verified(R"(,"session_key":")" + crypto::base64_encode(std::string(33, 'k')) + "\""),
       kAccepted, "tok-1", "chacha20-poly1305", false},
  };
  for (const auto& c : cases) {
    // A fresh scripted provider per case on the same path answers the create, verify and negotiate
    // requests in that order.
    ScriptedPeer provider(path, {kCreated, c.verify, c.negotiate});
    const auto outcome = ndjson(kResponse + "\n");
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().to_string();
    EXPECT_EQ(outcome->session_id, c.session_id) << c.name;
    EXPECT_EQ(outcome->cipher, c.cipher) << c.name;
    EXPECT_EQ(outcome->session_key.has_value(), c.keyed) << c.name;
    if (c.keyed) {
      // Index 31 exists only in a 32-byte key, so this also checks the decoded length.
      EXPECT_EQ((*outcome->session_key)[31], 'k') << c.name;
    }
    // The client receives the server hello, tagged with the create token, then an ok status with
    // the final cipher and session id, each on its own line.
    EXPECT_EQ(
        client->written,
        R"({"version":1,"server_ephemeral_pub":"c2VydmVy","challenge":"Y2g=","session_id":"tok-1"})"
        "\n"
        R"({"status":"ok","cipher":")" +
            c.cipher + R"(","session_id":")" + c.session_id + "\"}\n")
        << c.name;
    // The key note reads "spirex-provided" only when a key was kept and "none" otherwise.
    EXPECT_TRUE(logs.contains(LogLevel::debug, kTarget,
                              "KLAR NDJSON: handshake complete (session=" + c.session_id +
                                  ", cipher=" + c.cipher +
                                  ", key=" + (c.keyed ? "spirex-provided" : "none") + ")"))
        << c.name;
    // The provider was asked exactly what the client sent.
    const auto lines = provider.lines();
    ASSERT_EQ(lines.size(), 3u) << c.name;
    // The verify request carries the token, the hello's client ephemeral key and both fields of
    // the response, with keys in alphabetical order.
    EXPECT_EQ(
        lines[1],
        R"({"id":2,"jsonrpc":"2.0","method":"klar.session.verify","params":{"client_ephemeral_pub":"Y2xpZW50","preferred_cipher":"chacha20-poly1305","response":"cmVzcA==","session_token":"tok-1"}})");
    // Negotiation always asks for the client's preferred cipher; in the aes-256-gcm case the
    // provider's answer, not this request, decides the outcome.
    EXPECT_EQ(
        lines[2],
        R"({"id":3,"jsonrpc":"2.0","method":"klar.negotiate","params":{"cipher":"chacha20-poly1305","session_token":"tok-1"}})");
  }
  // The verify answer's cipher "c" only appears in the log; the outcome cipher comes from
  // negotiate.
  EXPECT_TRUE(logs.contains(LogLevel::debug, kTarget, "KLAR NDJSON: client verified cipher=\"c\""));
}

// A provider refusal is written to the client as a HandshakeError line directly after the server
// hello and also returned as an error; each script ends at the refusing answer.
TEST_F(Responder, RefusalsAreSentThenReturned) {
  struct Case {
    std::string name;
    std::vector<std::optional<std::string>> script;
    std::string reply;  // the HandshakeError line
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not verified",
       {kCreated, reply(2, R"({"verified":false})")},
       R"({"error":"handshake_failed","reason":"family_verification"})",
       "ipc error (read): KLAR NDJSON handshake failed: family verification"},
      {"cipher rejected",
       {kCreated, verified(""), reply(3, R"({"cipher":"chacha20-poly1305","accepted":false})")},
       R"({"error":"cipher_rejected","reason":"requested cipher not allowed by bond policy"})",
       "ipc error (read): KLAR NDJSON cipher negotiation rejected"},
  };
  for (const auto& c : cases) {
    ScriptedPeer provider(path, c.script);
    const auto outcome = ndjson(kResponse + "\n");
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().to_string(), c.error) << c.name;
    // Requiring "}\n" before the refusal line checks that it follows the server hello with nothing
    // in between.
    EXPECT_TRUE(client->written.ends_with("}\n" + c.reply + "\n")) << c.name << client->written;
  }
}

// Failures before the provider gives a verdict return an error and write no refusal line to the
// client.
TEST_F(Responder, FailuresBeforeTheVerdictSendNothing) {
  {
    // No provider listens.
    const auto outcome = ndjson(kResponse + "\n");
    ASSERT_FALSE(outcome);
    // With nothing listening on the socket the failure is in the connect phase and the client gets
    // no hello at all.
    EXPECT_EQ(outcome.error().as_ipc()->phase, IpcPhase::connect());
    EXPECT_EQ(client->written, "");
  }
  {
    // The client leaves after the server hello: an empty line, which does not parse.
    ScriptedPeer provider(path, {kCreated});
    // Empty input leaves an empty line to read after the server hello, which fails as a JSON parse
    // error of the ChallengeResponse.
    const auto outcome = ndjson("");
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().to_string().starts_with(
        "ipc error (invalid_json): KLAR NDJSON ChallengeResponse parse: "))
        << outcome.error().to_string();
  }
}

// The framed handshake length-prefixes every message and, unlike the NDJSON path, sends a server
// hello without a session_id.
TEST_F(Responder, FramedHandshake) {
  ScriptedPeer provider(path,
                        {kCreated, verified(R"(,"session_key":")" + kKey32 + "\""), kAccepted});
  // A hello with an extra key is accepted.
  const auto outcome =
      framed(frame(R"({"protocol":"klar","version":1,"client_ephemeral_pub":"Y2xpZW50"})") +
             frame(kResponse) + "after");
  // The trailing "after" bytes follow the second frame and do not change the outcome or what is
  // written.
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(client->written,
            frame(R"({"version":1,"server_ephemeral_pub":"c2VydmVy","challenge":"Y2g="})") +
                frame(R"({"status":"ok","cipher":"chacha20-poly1305","session_id":"tok-1"})"));
  EXPECT_TRUE(logs.contains(LogLevel::debug, kTarget, "KLAR: received ChallengeResponse"));
  EXPECT_TRUE(logs.contains(LogLevel::debug, kTarget,
                            "KLAR: handshake complete (session=tok-1, cipher=chacha20-poly1305, "
                            "key=spirex-provided)"));
}

// Hello checks come before any provider contact: version 2 gets an unsupported_version frame
// naming both versions, and a hello missing client_ephemeral_pub gets nothing written; the
// provider sees no connection in either case.
TEST_F(Responder, AnotherVersionIsRefusedWithoutAskingTheProvider) {
  ScriptedPeer provider(path, {kCreated});
  const auto outcome = framed(frame(R"({"version":2,"client_ephemeral_pub":"Y2xpZW50"})"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), "ipc error (read): KLAR version mismatch: 2");
  EXPECT_EQ(
      client->written,
      frame(
          R"({"error":"unsupported_version","reason":"server supports KLAR v1, client sent v2"})"));
  EXPECT_EQ(provider.connections(), 0u);

  // The fixture rebuilds the client, so the empty `written` below belongs to this second handshake
  // alone.
  const auto unparsable = framed(frame(R"({"version":1})"));
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(unparsable.error().to_string().starts_with(
      "ipc error (invalid_json): KLAR ClientHello parse: missing field `client_ephemeral_pub`"))
      << unparsable.error().to_string();
  EXPECT_EQ(client->written, "");
  EXPECT_EQ(provider.connections(), 0u);
}

// Absent, empty and whitespace-prefixed inputs all give no key; only a canonical encoding of
// exactly 32 bytes decodes.
TEST(SessionKey, OnlyCanonicalBase64OfExactly32Bytes) {
  EXPECT_EQ(decode_session_key(std::nullopt), std::nullopt);
  EXPECT_EQ(decode_session_key(std::string("")), std::nullopt);
  EXPECT_EQ(decode_session_key(" " + crypto::base64_encode(std::string(32, 'a'))), std::nullopt);
  const auto key = decode_session_key(crypto::base64_encode(std::string(32, 'a')));
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[31], 'a');
}

}  // namespace
}  // namespace kelvarn::core::klar
