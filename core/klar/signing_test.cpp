// Signing through the signing provider: the stand-in that really signs, and
// scripted providers for the replies it never gives.

#include "core/klar/signing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/base64.hpp"
#include "core/log.hpp"
#include "testing/peers/peer_testing.hpp"
#include "testing/peers/signing_provider.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::core::klar {
namespace {

using kelvarn::testing::run_sync;
using kelvarn::testing::peers::Behaviour;
using kelvarn::testing::peers::fixed_klar_environment;
using kelvarn::testing::peers::ScriptedPeer;
using kelvarn::testing::peers::SigningProvider;
using kelvarn::testing::peers::SigningProviderOptions;
using kelvarn::testing::peers::TempDir;
using namespace std::chrono_literals;

// sign turns either result into one string, "error: " plus the error text on failure, so each case
// compares a single value.
class SigningTest : public ::testing::Test {
 protected:
  std::string sign(const std::vector<std::uint8_t>& message, const KlarEnvironment& env,
                   std::chrono::milliseconds limit = kLineCallTimeout) {
    const auto signature = run_sync(sign_with_crypto_provider(message, config, env, limit));
    return signature ? *signature : "error: " + signature.error().to_string();
  }

  TempDir dir;
  std::string path = dir.file("signer.sock");
  // No key_id at first, so the first request carries only the message.
  SigningProviderConfig config{path, std::nullopt, Did{}};
  std::vector<std::uint8_t> message{0x93, 0x01, 0x02, 0xff};
};

// Each signature opens its own connection, ids rise from 1, key_id appears only once configured,
// and an empty message is sent as an empty string; the counter ends at 3 after two calls.
TEST_F(SigningTest, SignsThroughTheProviderWithIncreasingIds) {
  SigningProvider provider(path);
  const std::string first = sign(message, fixed_klar_environment(std::nullopt));
  const auto signature = crypto::base64_decode(first);
  ASSERT_TRUE(signature) << first;
  // The returned signature must verify under the provider's public key over the original message
  // bytes.
  EXPECT_TRUE(SigningProvider::verify(provider.public_key(), message, *signature));

  config.key_id = "key-7";
  EXPECT_FALSE(sign({}, fixed_klar_environment(std::nullopt)).starts_with("error"));
  const auto lines = provider.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      R"({"id":1,"jsonrpc":"2.0","method":"crypto.sign_ed25519","params":{"message":"kwEC/w=="}})");
  EXPECT_EQ(
      lines[1],
      R"({"id":2,"jsonrpc":"2.0","method":"crypto.sign_ed25519","params":{"key_id":"key-7","message":""}})");
  EXPECT_EQ(provider.connections(), 2u);
  EXPECT_EQ(config.next_request_id.load(), 3u);
}

// One provider reply line and the start of the expected sign result.
struct ReplyCase {
  std::string_view name;
  std::string_view reply;
  std::string_view outcome;
};

// The object form ignores extra fields, an empty signature gives an empty result, the array form
// needs exactly two elements, unpadded Base64 fails at decode, and an "error" member fails the
// call even when null and alongside a result.
constexpr ReplyCase kReplies[] = {
    {"signature re-encoded", R"({"id":5,"result":{"signature":"c2ln","algorithm":"rsa","x":1}})",
     "c2ln"},
    {"empty signature", R"({"result":{"signature":""}})", ""},
    {"array of two", R"({"result":["c2ln",null]})", "c2ln"},
    {"array of one", R"({"result":["c2ln"]})",
     "error: ipc error (invalid_json): crypto provider crypto.sign_ed25519 result deserialize: "
     "invalid length 1, expected struct SignResponse with 2 elements at line 1 column 8"},
    {"signature without padding", R"({"result":{"signature":"c2lnbg"}})",
     "error: ipc error (invalid_json): crypto provider signature base64 decode: "},
    {"error object", R"({"error":{"code":-32601,"message":"no such method"}})",
     "error: ipc error (jsonrpc_-32601): crypto provider crypto.sign_ed25519: no such method"},
    {"error null", R"({"error":null,"result":{"signature":"c2ln"}})",
     "error: ipc error (jsonrpc_-1): crypto provider crypto.sign_ed25519: unknown error"},
};

TEST_F(SigningTest, TakesTheReplyApart) {
  for (const auto& c : kReplies) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(path, {std::string(c.reply) + "\n"});
    // Prefix matching lets cases that end in a reader's detail message still be compared.
    EXPECT_TRUE(sign(message, fixed_klar_environment(std::nullopt)).starts_with(c.outcome));
  }
}

TEST_F(SigningTest, LogsTheAlgorithmOnlyWhenThereIsOne) {
  // Trace level is needed for the algorithm line to be emitted at all.
  set_level_for("kelvarn_core::traits::crypto_provider", spdlog::level::trace);
  for (const bool with_algorithm : {true, false}) {
    ScriptedPeer peer(path, {with_algorithm ? R"({"result":{"signature":"","algorithm":"ed25519"}})"
                                              "\n"
                                            : R"({"result":{"signature":"","algorithm":null}})"
                                              "\n"});
    LogCapture capture;
    EXPECT_EQ(sign(message, fixed_klar_environment(std::nullopt)), "");
    // A null algorithm counts as absent and logs nothing.
    EXPECT_EQ(capture.contains(spdlog::level::trace, "kelvarn_core::traits::crypto_provider",
                               "crypto provider signed with algorithm algorithm=ed25519"),
              with_algorithm);
  }
  reset_log_levels();
}

// With the provider's family seed the handshake succeeds and the provider sees three lines; with
// another seed the call fails in the connect phase, a warning is logged, and none of the
// provider's two lines is a signing request.
TEST_F(SigningTest, StrictModeSignsOnlyAfterAnAcceptedHandshake) {
  SigningProviderOptions options;
  options.family_seed = "family";
  {
    SigningProvider provider(path, options);
    EXPECT_FALSE(sign(message, fixed_klar_environment("family", true)).starts_with("error"));
    EXPECT_EQ(provider.lines().size(), 3u);
  }
  SigningProvider provider(path, options);
  LogCapture capture;
  EXPECT_EQ(sign(message, fixed_klar_environment("stranger", true)),
            "error: ipc error (connect): KLAR client handshake failed: Server rejected handshake: "
            "family_verification");
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "kelvarn_core::traits::crypto_provider",
                               "KLAR client handshake failed error=Server rejected handshake"));
  const auto lines = provider.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(line.find("crypto.sign_ed25519"), std::string::npos);
}

// Each misbehaving provider must produce an error of the listed kind; the silent case uses a 300ms
// limit so the timeout text names it.
TEST_F(SigningTest, HostileProvidersFailTheSigning) {
  const std::pair<Behaviour, std::string_view> cases[] = {
      {Behaviour::silent,
       "error: ipc error (read): crypto provider crypto.sign_ed25519: read timeout (300ms)"},
      {Behaviour::garbage,
       "error: ipc error (invalid_json): crypto provider crypto.sign_ed25519 "
       "response parse: "},
      {Behaviour::oversize,
       "error: ipc error (read): crypto provider read: reply line exceeds the limit of 1048576 "
       "bytes"},
      {Behaviour::close_mid_reply,
       "error: ipc error (invalid_json): crypto provider "
       "crypto.sign_ed25519 response parse: "},
  };
  for (const auto& [behaviour, outcome] : cases) {
    SigningProviderOptions options;
    options.behaviour = behaviour;
    SigningProvider provider(path, options);
    const std::string signed_ = sign(message, fixed_klar_environment(std::nullopt),
                                     behaviour == Behaviour::silent ? 300ms : kLineCallTimeout);
    EXPECT_TRUE(signed_.starts_with(outcome)) << signed_;
  }
  // Once the last provider is gone the socket path no longer exists, so connecting fails with a
  // connect-phase error.
  EXPECT_EQ(sign(message, fixed_klar_environment(std::nullopt)),
            "error: ipc error (connect): UDS connection to " + path +
                " failed: No such file or directory");
}

}  // namespace
}  // namespace kelvarn::core::klar
