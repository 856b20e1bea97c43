// The KLAR cipher negotiation through the JSON-RPC dispatcher, on a service
// whose key map holds a key for one session; and the key map's withdrawal
// of a connection's key.

#include "api/service/klar_ops.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/service/front_end.hpp"
#include "api/jsonrpc/payload.hpp"
#include "core/crypto/base64.hpp"
#include "core/json/nlohmann.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::api {
namespace {

using kelvarn::testing::run_sync;

// Builds a JSON-RPC 2.0 request with id 1 by pasting the method and the raw params text in
// unescaped, runs it through process_jsonrpc_payload with run_sync, and returns the reply text so
// the tests can compare whole answers as strings.
std::string call(const FrontEnd& state, std::string_view method, std::string_view params) {
  const std::string request = R"({"jsonrpc":"2.0","method":")" + std::string(method) +
                              R"(","params":)" + std::string(params) + R"(,"id":1})";
  return run_sync(process_jsonrpc_payload(request, state));
}

// The exact success reply for id 1, so the result JSON must be written byte for byte as the reply
// serialises it, fields in the same order.
std::string result(std::string_view result_json) {
  return R"({"jsonrpc":"2.0","result":)" + std::string(result_json) + R"(,"id":1})";
}

// Both front ends share one service, and members are built in declaration order, so the service
// exists before the session is registered.
class KlarNegotiate : public ::testing::Test {
 protected:
  KelvarnApiService service;
  FrontEnd permissive{service, AuthMode::Permissive};
  FrontEnd enforced{service, AuthMode::Enforced};
  // The fixture holds this registration for its whole life, so "sess-A" keeps its key in every
  // test.
  KlarSessions::Registration registered = service.register_klar_session("sess-A");
};

TEST_F(KlarNegotiate, SessionsWithoutAKeyStayOnTheNullCipher) {
  const std::string null_cipher = result(R"({"cipher":"null"})");
  // Session ids match byte for byte: an unknown id, the empty id, another letter case and a
  // trailing space all miss the key and get the null cipher.
  for (const char* params : {R"({"session_id":"sess-B"})", R"({"session_id":""})",
                             R"({"session_id":"SESS-A"})", R"({"session_id":"sess-A "})"}) {
    EXPECT_EQ(call(permissive, "klar.negotiate", params), null_cipher) << params;
  }
  // A missing session_id is a params error with code -32602, not a null-cipher answer.
  EXPECT_EQ(
      call(permissive, "klar.negotiate", "{}"),
      R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid params: missing field `session_id`"},"id":1})");
}

TEST_F(KlarNegotiate, AKeyedSessionGetsAFreshNonceWhateverItPrefers) {
  std::vector<std::string> nonces;
  for (const char* params :
       {R"({"session_id":"sess-A"})",
        R"({"session_id":"sess-A","preferred_cipher":"null","ciphers":["null"]})"}) {
    // The reply is parsed rather than compared as one string because the nonce differs on every
    // call.
    const auto answer = nlohmann::json::parse(call(permissive, "klar.negotiate", params));
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    // A keyed session gets this cipher even when it prefers null and offers only null.
    EXPECT_EQ(answer["result"]["cipher"], "chacha20-poly1305");
    const std::string nonce = answer["result"]["server_nonce"];
    // 32 bytes in base64 take 44 characters: they are padded to 33 bytes, which is 11 groups of 3,
    // and each group gives 4 characters.
    EXPECT_EQ(nonce.size(), 44u);
    const auto bytes = core::crypto::base64_decode(nonce);
    ASSERT_TRUE(bytes) << nonce;
    EXPECT_EQ(bytes->size(), 32u);
    nonces.push_back(nonce);
  }
  // Two calls for the same session draw different nonces.
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST_F(KlarNegotiate, CapabilitiesArePublicAndFixed) {
  const std::string fixed = result(
      R"({"ciphers":["chacha20-poly1305","null"],"frame_format":"[4B len][12B nonce][ciphertext + tag]",)"
      R"("hkdf":"sha256","info_labels":["klar-session-v1-c2s","klar-session-v1-s2c"],)"
      R"("provider":"spirex-delegated"})");
  // The answer is identical under enforced auth with null params and under permissive auth with
  // arbitrary params, so neither the params nor the auth mode change it.
  EXPECT_EQ(call(enforced, "klar.capabilities", "null"), fixed);
  EXPECT_EQ(call(permissive, "klar.capabilities", R"({"anything":[1]})"), fixed);
}

// A Registration is an owning handle: ending it withdraws the key only while the map entry is
// still its own.
TEST(KlarSessions, AConnectionWithdrawsOnlyItsOwnKey) {
  KelvarnApiService service;
  {
    KlarSessions::Registration first = service.register_klar_session("s");
    {
      // A later connection with the same session id takes the entry over.
      KlarSessions::Registration second = service.register_klar_session("s");
      // Assigning an empty Registration ends the first connection, but the entry now belongs to
      // the second, so the key stays.
      first = KlarSessions::Registration();  // the first connection ends
      EXPECT_TRUE(service.has_klar_session("s"));
    }
    // The second registration went out of scope here, and it owned the entry, so the key is gone.
    EXPECT_FALSE(service.has_klar_session("s"));
    KlarSessions::Registration third = service.register_klar_session("s");
    // After the move the key is still present, and the block's end removes it once, whichever
    // handle owned it.
    KlarSessions::Registration moved = std::move(third);
    EXPECT_TRUE(service.has_klar_session("s"));
  }
  EXPECT_FALSE(service.has_klar_session("s"));
}

}  // namespace
}  // namespace kelvarn::api
