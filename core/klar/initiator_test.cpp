// The KLAR initiator against scripted servers over a real Unix socket.

#include "core/klar/initiator.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/crypto/base64.hpp"
#include "core/crypto/crypto.hpp"
#include "core/log.hpp"
#include "core/transport/connect.hpp"
#include "testing/peers/peer_server.hpp"
#include "testing/peers/peer_testing.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::core::klar {
namespace {

using kelvarn::testing::run_sync;
using kelvarn::testing::peers::ScriptedPeer;
using kelvarn::testing::peers::TempDir;

// This is the challenge inside kHello. The MAC test decodes it to recompute the expected response.
constexpr std::string_view kChallenge = "AAECAwQFBgcICQoLDA0ODw==";  // bytes 0..15
constexpr std::string_view kHello =
    R"({"version":1,"server_ephemeral_pub":"cHVi","challenge":"AAECAwQFBgcICQoLDA0ODw==","session_id":"klar-1"})"
    "\n";
// Its session id differs from kHello's klar-1, so the outcome shows that the id is taken from the
// completion.
constexpr std::string_view kComplete =
    R"({"status":"ok","cipher":"chacha20_poly1305","session_id":"klar-2"})"
    "\n";

// Runs the initiator against a peer answering with `replies`; the outcome as
// "session_id/cipher" or the error's display.
std::string handshake(const std::string& path, std::optional<std::string> seed) {
  // Opens a new Unix-socket connection for each call. A connection failure is returned as text, so
  // the case still reports a readable outcome.
  return run_sync([](std::string p, std::optional<std::string> s) -> asio::awaitable<std::string> {
    const TransportEndpoint endpoint{TransportEndpoint::Uds{p}};
    auto stream = co_await connect_endpoint(endpoint);
    if (!stream) co_return stream.error().to_string();
    const auto outcome = co_await klar_client_handshake(**stream, s);
    if (!outcome) co_return outcome.error().to_string();
    co_return outcome->session_id + "/" + outcome->cipher;
  }(path, std::move(seed)));
}

struct Case {
  std::string_view name;
  std::vector<std::optional<std::string>> replies;
  std::string_view outcome;  // prefix of the outcome
};

std::vector<Case> cases() {
  // Appends the newline that ends each scripted reply line. A std::nullopt among the replies
  // stands where the peer closes.
  auto line = [](std::string_view text) {
    return std::optional<std::string>(std::string(text) + "\n");
  };
  // Outcomes are matched as prefixes, so a decoder's wording after "decode challenge: " does not
  // matter. The cases show several rules. Version 2, a missing status and extra keys are accepted.
  // A refusal is recognised with its keys in either order. Version 256 is out of u8 range. A reply
  // of 1 << 20 spaces plus "x" exceeds the 1048576-byte line limit.
  return {
      {"completes", {std::string(kHello), std::string(kComplete)}, "klar-2/chacha20_poly1305"},
      {"version 2 and a completion without status",
       {line(R"({"version":2,"server_ephemeral_pub":"x","challenge":"","session_id":"a"})"),
        line(R"({"cipher":"other","session_id":"b","extra":1})")},
       "b/other"},
      {"refused at once",
       {line(R"({"error":"handshake_failed","reason":"family_verification"})")},
       "Server rejected handshake: family_verification"},
      {"refused after the response",
       {std::string(kHello),
        line(R"({"reason":"family_verification","error":"handshake_failed"})")},
       "Server rejected handshake: family_verification"},
      {"quoted words as values of a server hello",
       {line(
           R"({"version":1,"server_ephemeral_pub":"error","challenge":"","session_id":"reason"})")},
       "Malformed server response: parse error response: missing field `error`"},
      {"version 256",
       {line(R"({"version":256,"server_ephemeral_pub":"x","challenge":"","session_id":"a"})")},
       "Malformed server response: parse ServerHello: invalid value: integer `256`, expected u8"},
      {"hello without session id",
       {line(R"({"version":1,"server_ephemeral_pub":"x","challenge":""})")},
       "Malformed server response: parse ServerHello: missing field `session_id`"},
      {"challenge not canonical Base64",
       {line(R"({"version":1,"server_ephemeral_pub":"x","challenge":"abc","session_id":"a"})")},
       "Malformed server response: decode challenge: "},
      {"white space only", {line("  \t")}, "Malformed server response: empty response from server"},
      {"closed at once", {std::nullopt}, "Malformed server response: empty response from server"},
      {"closed after the server hello",
       {std::string(kHello), std::nullopt},
       "Malformed server response: parse HandshakeComplete: EOF while parsing a value"},
      {"completion without session id",
       {std::string(kHello), line(R"({"status":"ok","cipher":"c"})")},
       "Malformed server response: parse HandshakeComplete: missing field `session_id`"},
      {"oversize reply",
       {std::string(std::size_t{1} << 20, ' ') + "x\n"},
       "I/O error during KLAR handshake: reply line exceeds the limit of 1048576 bytes"},
  };
}

// Each case gets a fresh ScriptedPeer on the same socket path and the seed "seed".
TEST(KlarInitiator, AnswersAndReadsTheServersLines) {
  TempDir dir;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(dir.file("server.sock"), c.replies);
    const std::string outcome = handshake(dir.file("server.sock"), "seed");
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
  }
}

TEST(KlarInitiator, SendsTheHelloAndTheHmacOfTheChallengeUnderTheTrimmedSeed) {
  TempDir dir;
  ScriptedPeer peer(dir.file("server.sock"), {std::string(kHello), std::string(kComplete)});
  LogCapture capture;
  // Debug lines are only emitted at this level, and the handshake's trace is checked below.
  set_level_for("kelvarn_core::klar_client", spdlog::level::debug);
  // Leading space, no-break space and a trailing newline are all trimmed, so the expected MAC
  // below is keyed by "seed" alone.
  EXPECT_EQ(handshake(dir.file("server.sock"), " \u00a0seed\n"), "klar-2/chacha20_poly1305");
  reset_log_levels();

  const auto lines = peer.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The prefix and suffix fix the sorted key order around the random public key.
  const std::string prefix = R"({"client_ephemeral_pub":")";
  const std::string suffix = R"(","protocol":"klar","version":1})";
  ASSERT_TRUE(lines[0].starts_with(prefix) && lines[0].ends_with(suffix)) << lines[0];
  const std::string pub =
      lines[0].substr(prefix.size(), lines[0].size() - prefix.size() - suffix.size());
  // Base64 of 32 bytes is 44 characters, including one padding "=".
  EXPECT_EQ(pub.size(), 44u);
  EXPECT_EQ(crypto::base64_decode(pub).value().size(), 32u);

  const std::vector<std::uint8_t> challenge = crypto::base64_decode(kChallenge).value();
  const std::string key = "seed";
  const auto mac = crypto::hmac_sha256(
      {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}, challenge);
  EXPECT_EQ(lines[1], R"({"preferred_cipher":"chacha20_poly1305","response":")" +
                          crypto::base64_encode(mac) + R"("})");

  std::vector<std::string> debug;
  for (const auto& l : capture.lines()) {
    if (l.target == "kelvarn_core::klar_client") debug.push_back(l.message);
  }
  EXPECT_EQ(
      debug,
      (std::vector<std::string>{
          "KLAR client: sent ClientHello", "KLAR client: received ServerHello session_id=klar-1",
          "KLAR client: sent ChallengeResponse",
          "KLAR client: handshake COMPLETE session_id=klar-2 cipher=chacha20_poly1305"}));
  // No captured log line may contain the seed text.
  for (const auto& l : capture.lines()) EXPECT_EQ(l.message.find("seed"), std::string::npos);
}

TEST(KlarInitiator, WithoutASeedWritesNothing) {
  TempDir dir;
  // Both an absent seed and a seed of only spaces must fail before anything is written.
  for (const std::optional<std::string>& seed :
       {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    ScriptedPeer peer(dir.file("server.sock"), {std::string(kHello)});
    EXPECT_EQ(handshake(dir.file("server.sock"), seed),
              "FAMILY_SEED not available \u2014 cannot perform KLAR handshake");
    // The peer is stopped first, so its received lines are final when they are checked.
    peer.stop();
    EXPECT_TRUE(peer.lines().empty());
  }
}

}  // namespace
}  // namespace kelvarn::core::klar
