// The security provider's client against the stand-in provider and scripted
// peers, over real Unix sockets.

#include "core/klar/provider_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "core/crypto/base64.hpp"
#include "core/crypto/crypto.hpp"
#include "core/log.hpp"
#include "testing/peers/peer_testing.hpp"
#include "testing/peers/security_provider.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::core::klar {
namespace {

using kelvarn::testing::run_sync;
using kelvarn::testing::peers::Behaviour;
using kelvarn::testing::peers::fixed_klar_environment;
using kelvarn::testing::peers::ScriptedPeer;
using kelvarn::testing::peers::SecurityProvider;
using kelvarn::testing::peers::SecurityProviderOptions;
using kelvarn::testing::peers::TempDir;
using namespace std::chrono_literals;

using kelvarn::testing::peers::bytes_of;

// The challenge response a family member gives.
std::string answer(std::string_view seed, std::string_view challenge) {
  // The challenge is decoded first, so the HMAC is keyed by the seed's bytes and taken over the
  // decoded challenge, not over its Base64 text.
  const auto decoded = crypto::base64_decode(challenge);
  // Records a test failure when the provider's challenge is not valid Base64.
  EXPECT_TRUE(decoded);
  return crypto::base64_encode(crypto::hmac_sha256(bytes_of(seed), *decoded));
}

// Renders an error as its full text, with the phase in parentheses, e.g. "ipc error (connect):
// ...". The assertions below compare against this form.
std::string error_text(const KelvarnError& e) {
  return e.to_string();
}

// Gives each test one io_context, a fresh temporary directory, and a socket path inside it where
// the peers listen and the client connects.
class ProviderClientTest : public ::testing::Test {
 protected:
  // The calls of one client run on one loop: its connection belongs there.
  template <class T>
  T run(asio::awaitable<T> task) {
    // Every task runs on the fixture's ctx, so connect and the later calls share the loop the
    // connection was made on.
    return run_sync(ctx, std::move(task));
  }
  // The limit defaults to kLineCallTimeout; only the tests that wait out a silent peer lower it.
  Result<ProviderClient> connect(const std::string& socket, const KlarEnvironment& env,
                                 std::chrono::milliseconds limit = kLineCallTimeout) {
    return run(ProviderClient::connect(socket, env, limit));
  }

  asio::io_context ctx;
  TempDir dir;
  // Members are initialised in declaration order, so dir already exists when dir.file places the
  // socket inside it.
  std::string path = dir.file("provider.sock");
};

// A provider socket in a directory the settings refuse is never connected
// to: nothing reaches whatever listens there, the family seed included.
TEST_F(ProviderClientTest, ASocketInAnUnusableDirectoryIsNotConnectedTo) {
  // This provider listens with the seed "s3cret", and the test checks that it never sees a
  // connection.
  SecurityProvider provider(path, "s3cret");
  LogCapture capture;
  KlarEnvironment env = fixed_klar_environment("s3cret", true);
  // Returning a reason marks the directory unusable; the reason reappears word for word in the
  // logged error below.
  env.unusable_socket_dir = [](const std::filesystem::path&) {
    return std::optional<std::string>("group or others may write to it");
  };
  auto client = connect(path, env);
  ASSERT_FALSE(client);
  // The refusal is an Ipc error in the connect phase, the same phase a missing socket reports.
  EXPECT_EQ(client.error().kind(), KelvarnError::Kind::Ipc);
  EXPECT_EQ(client.error().as_ipc()->phase, IpcPhase::connect());
  // Zero connections shows that the refusal comes before any socket is opened, so nothing, the
  // seed included, is written.
  EXPECT_EQ(provider.connections(), 0u);
  // The logged message names the socket's parent directory, not the socket file, followed by the
  // hook's reason.
  EXPECT_TRUE(capture.contains(spdlog::level::err, "kelvarn_core::klar::provider_client",
                               "Socket directory " +
                                   std::filesystem::path(path).parent_path().string() +
                                   " is not used: group or others may write to it"));
}

// Runs create, verify and negotiate on one connection, then checks each request line byte for
// byte: ids count up from 1, and both top-level and params keys appear in sorted order.
TEST_F(ProviderClientTest, MakesTheThreeCallsWithExactRequestLines) {
  SecurityProvider provider(path, "s3cret");
  LogCapture capture;
  // Raises the handshake target to debug so that the "session created" line is logged and can be
  // captured.
  set_level_for("kelvarn_core::klar::handshake", spdlog::level::debug);
  auto client = connect(path, fixed_klar_environment("s3cret"));
  ASSERT_TRUE(client) << error_text(client.error());

  const auto created = run(client->session_create());
  ASSERT_TRUE(created) << error_text(created.error());
  // The provider used here issues tokens that start with "tok-".
  EXPECT_TRUE(created->session_token.starts_with("tok-"));
  EXPECT_TRUE(capture.contains(spdlog::level::debug, "kelvarn_core::klar::handshake",
                               "KLAR: session created: " + created->session_token));

  // A 32-byte client key of repeated 'e' characters, Base64-encoded as the wire expects.
  const std::string client_pub = crypto::base64_encode(std::string(32, 'e'));
  // The response is the HMAC of the challenge under the seed, as a family member computes it. The
  // cipher here is spelled with an underscore.
  const VerifyParams params{created->session_token, client_pub,
                            answer("s3cret", created->challenge), "chacha20_poly1305"};
  const auto verified = run(client->session_verify(params));
  ASSERT_TRUE(verified) << error_text(verified.error());
  EXPECT_TRUE(verified->verified);
  EXPECT_EQ(verified->cipher, "chacha20_poly1305");
  // The returned key must equal what the provider derives from the seed and both ephemeral keys,
  // re-encoded in Base64.
  EXPECT_EQ(verified->session_key, crypto::base64_encode(SecurityProvider::derive_session_key(
                                       "s3cret", client_pub, created->server_ephemeral_pub)));

  // Negotiate sends the hyphenated spelling and the provider echoes it back, so each cipher name
  // passes through exactly as given.
  const auto negotiated =
      run(client->negotiate(NegotiateParams{created->session_token, "chacha20-poly1305"}));
  ASSERT_TRUE(negotiated) << error_text(negotiated.error());
  EXPECT_TRUE(negotiated->accepted);
  EXPECT_EQ(negotiated->cipher, "chacha20-poly1305");

  // The provider records every line it receives. Exactly three lines means that, outside strict
  // mode, no handshake lines come before the calls.
  const std::vector<std::string> lines = provider.lines();
  ASSERT_EQ(lines.size(), 3u);
  // The family_seed field carries the seed in its encoded form, not as plain text.
  EXPECT_EQ(
      lines[0],
      R"({"id":1,"jsonrpc":"2.0","method":"klar.session.create","params":{"family_seed":"czNjcmV0"}})");
  EXPECT_EQ(
      lines[1],
      R"({"id":2,"jsonrpc":"2.0","method":"klar.session.verify","params":{"client_ephemeral_pub":")" +
          client_pub + R"(","preferred_cipher":"chacha20_poly1305","response":")" +
          params.response + R"(","session_token":")" + created->session_token + R"("}})");
  EXPECT_EQ(
      lines[2],
      R"({"id":3,"jsonrpc":"2.0","method":"klar.negotiate","params":{"cipher":"chacha20-poly1305","session_token":")" +
          created->session_token + R"("}})");
  reset_log_levels();
}

// Starts three providers in turn on the same path, each in its own scope, so the previous one is
// gone before the next one binds.
TEST_F(ProviderClientTest, SendsTheSeedAsSetAndNothingWithoutOne) {
  {
    // The seed has surrounding spaces; it must be sent untrimmed, which the exact encoded field
    // below checks.
    SecurityProvider provider(path, " s3cret ");
    auto client = connect(path, fixed_klar_environment(" s3cret "));
    ASSERT_TRUE(client);
    EXPECT_TRUE(run(client->session_create()));
    EXPECT_NE(provider.lines().at(0).find(R"("family_seed":"IHMzY3JldCA=")"), std::string::npos);
  }
  {
    SecurityProvider provider(path, "s3cret");
    // An empty seed is still sent, as an empty string. The provider's JSON-RPC error code -32001
    // then shows up as the error's phase.
    auto client = connect(path, fixed_klar_environment(""));
    ASSERT_TRUE(client);
    const auto created = run(client->session_create());
    ASSERT_FALSE(created);
    EXPECT_EQ(
        error_text(created.error()),
        "ipc error (jsonrpc_-32001): KLAR provider klar.session.create: family seed mismatch");
    EXPECT_NE(provider.lines().at(0).find(R"("family_seed":"")"), std::string::npos);
  }
  {
    SecurityProvider provider(path, "s3cret");
    // With no seed at all, session_create fails locally in the connect phase, naming the variables
    // it checked, and writes nothing.
    auto client = connect(path, fixed_klar_environment(std::nullopt));
    ASSERT_TRUE(client);
    const auto created = run(client->session_create());
    ASSERT_FALSE(created);
    EXPECT_EQ(error_text(created.error()),
              "ipc error (connect): FAMILY_SEED not set (checked FAMILY_SEED, KLAR_FAMILY_SEED, "
              "and deprecated aliases)");
    // No recorded lines proves that no request left the client.
    EXPECT_TRUE(provider.lines().empty());
  }
}

// The peer sends both replies in one write, so the bytes past the first newline must stay buffered
// for the second call. The first reply has no id and the second has id 99, yet both are accepted.
TEST_F(ProviderClientTest, BytesAfterAReplyAnswerTheNextCall) {
  ScriptedPeer peer(path, {R"({"result":["t","p","c"]})"
                           "\n"
                           R"({"id":99,"result":[true,null,null,null]})"
                           "\n"});
  auto client = connect(path, fixed_klar_environment("s"));
  ASSERT_TRUE(client);
  ASSERT_TRUE(run(client->session_create()));
  // The parameter values are arbitrary; the scripted peer answers the same whatever the request
  // holds.
  const auto verified = run(client->session_verify(VerifyParams{"t", "a", "b", "c"}));
  ASSERT_TRUE(verified) << error_text(verified.error());
  EXPECT_TRUE(verified->verified);
}

// A result that does not fit the record fails with the JSON reader's own text, prefixed by the
// method and "result deserialize".
TEST_F(ProviderClientTest, ResultThatDoesNotFitFailsWithTheReadersText) {
  ScriptedPeer peer(path, {R"({"result":{"verified":true,"verified":true}})"
                           "\n"});
  auto client = connect(path, fixed_klar_environment("s"));
  ASSERT_TRUE(client);
  const auto verified = run(client->session_verify(VerifyParams{"t", "a", "b", "c"}));
  ASSERT_FALSE(verified);
  EXPECT_EQ(error_text(verified.error()),
            "ipc error (invalid_json): KLAR provider klar.session.verify result deserialize: "
            "duplicate field `verified` at line 1 column 28");
}

// One hostile provider behaviour, with the prefix its error text must start with.
struct HostileCase {
  std::string_view name;
  Behaviour behaviour;
  std::string_view error;
};

// The silent case's text shows the limit passed to connect. An oversize reply fails in the read
// phase, before any parsing.
constexpr HostileCase kHostile[] = {
    {"silent", Behaviour::silent,
     "ipc error (read): KLAR provider klar.session.create: read timeout (300ms)"},
    {"close mid-reply", Behaviour::close_mid_reply,
     "ipc error (invalid_json): KLAR provider klar.session.create response parse: EOF while "
     "parsing"},
    {"garbage", Behaviour::garbage,
     "ipc error (invalid_json): KLAR provider klar.session.create response parse: expected "
     "ident at line 1 column 1"},
    {"oversize", Behaviour::oversize,
     "ipc error (read): KLAR provider read: reply line exceeds the limit of 1048576 bytes"},
};

TEST_F(ProviderClientTest, HostileProvidersFailTheCall) {
  // Each pass builds a new provider on the same path inside the loop body, so the previous one is
  // gone first.
  for (const auto& c : kHostile) {
    SCOPED_TRACE(c.name);
    SecurityProviderOptions options;
    options.behaviour = c.behaviour;
    SecurityProvider provider(path, "s", options);
    // Only the silent provider waits for the limit; the others fail at once.
    auto client = connect(path, fixed_klar_environment("s"),
                          c.behaviour == Behaviour::silent ? 300ms : kLineCallTimeout);
    ASSERT_TRUE(client);
    const auto created = run(client->session_create());
    ASSERT_FALSE(created);
    // Only the prefix is compared, because the parser's text may add a position after it.
    EXPECT_TRUE(error_text(created.error()).starts_with(c.error)) << error_text(created.error());
  }
  // A provider that closes at once: the empty line does not parse.
  ScriptedPeer closing(path, {std::nullopt});
  auto client = connect(path, fixed_klar_environment("s"));
  ASSERT_TRUE(client);
  const auto created = run(client->session_create());
  ASSERT_FALSE(created);
  EXPECT_EQ(error_text(created.error()),
            "ipc error (invalid_json): KLAR provider klar.session.create response parse: EOF "
            "while parsing a value at line 1 column 0");
}

// In strict mode, connect first runs the client handshake on the provider connection, and the call
// then follows on the same socket.
TEST_F(ProviderClientTest, StrictModeProvesMembershipFirstOnTheSameConnection) {
  // The handshake proves the trimmed seed, the create call sends it as set.
  SecurityProvider provider(path, " s3cret ");
  auto client = connect(path, fixed_klar_environment(" s3cret ", true));
  ASSERT_TRUE(client) << error_text(client.error());
  ASSERT_TRUE(run(client->session_create()));
  const auto lines = provider.lines();
  ASSERT_EQ(lines.size(), 3u);
  // The first two lines are handshake messages, not JSON-RPC. The call still carries id 1, so the
  // handshake uses up no request ids.
  EXPECT_TRUE(lines[0].starts_with(R"({"client_ephemeral_pub":")"));
  EXPECT_TRUE(lines[1].starts_with(R"({"preferred_cipher":"chacha20_poly1305","response":")"));
  EXPECT_TRUE(lines[2].starts_with(R"({"id":1,"jsonrpc":"2.0","method":"klar.session.create")"));
  // A single connection shows that the handshake and the call share it.
  EXPECT_EQ(provider.connections(), 1u);
}

TEST_F(ProviderClientTest, FailedStrictModeHandshakeFailsTheConnectAndSendsNothingMore) {
  SecurityProvider provider(path, "s3cret");
  LogCapture capture;
  // The seed "other" does not match the provider's, so the provider rejects the handshake.
  const auto client = connect(path, fixed_klar_environment("other", true));
  ASSERT_FALSE(client);
  EXPECT_EQ(error_text(client.error()),
            "ipc error (connect): KLAR client handshake to provider failed: Server rejected "
            "handshake: family_verification");
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "kelvarn_core::klar::provider_client",
                               "KLAR client handshake to provider failed error=Server rejected "
                               "handshake: family_verification"));
  // No log line says "proceeding", so a failed handshake never falls through to the calls.
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.message.find("proceeding"), std::string::npos) << line.message;
  }
  EXPECT_EQ(provider.lines().size(), 2u);  // the hello and the response, no call

  // Without a seed the handshake ends before anything is written.
  SecurityProvider second(dir.file("second.sock"), "s3cret");
  // A seed made only of whitespace counts as unavailable, and the handshake stops before anything
  // is written.
  const auto unproven = connect(dir.file("second.sock"), fixed_klar_environment("   ", true));
  ASSERT_FALSE(unproven);
  EXPECT_EQ(error_text(unproven.error()),
            "ipc error (connect): KLAR client handshake to provider failed: FAMILY_SEED not "
            "available \u2014 cannot perform KLAR handshake");
  EXPECT_TRUE(second.lines().empty());
}

// The strict handshake is bounded by the same limit that is passed to connect.
TEST_F(ProviderClientTest, SilentProviderInStrictModeFailsTheConnectAtTheDeadline) {
  SecurityProviderOptions options;
  options.behaviour = Behaviour::silent;
  SecurityProvider provider(path, "s", options);
  const auto client = connect(path, fixed_klar_environment("s", true), 300ms);
  ASSERT_FALSE(client);
  EXPECT_EQ(error_text(client.error()),
            "ipc error (connect): KLAR client handshake to provider failed: timed out after 300ms");
}

// Nothing listens on the path, so the system's error text follows the socket path.
TEST_F(ProviderClientTest, MissingSocketFailsTheConnect) {
  const auto client = connect(path, fixed_klar_environment("s"));
  ASSERT_FALSE(client);
  EXPECT_EQ(error_text(client.error()), "ipc error (connect): UDS connection to " + path +
                                            " failed: No such file or directory");
}

}  // namespace
}  // namespace kelvarn::core::klar
