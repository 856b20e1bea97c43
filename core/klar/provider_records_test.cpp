// The providers' result records, read from the JSON text of a reply's result.

#include "core/klar/provider_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/klar/signing.hpp"

namespace kelvarn::core::klar {
namespace {

// One reading case: which record to read, the JSON text, and the exact error expected.
struct RecordCase {
  std::string_view name;
  int record;  // 0 create, 1 verify, 2 negotiate, 3 sign
  std::string_view text;
  std::string_view error;  // empty: read
};

// Covers the object form, where keys may come in any order and unknown keys are skipped, and the
// array form, whose length must equal the field count. One element too many shows up as trailing
// characters, not as a length error.
constexpr RecordCase kRecords[] = {
    {"create, keys in any order, unknown skipped", 0,
     R"({"challenge":"c","x":[1],"server_ephemeral_pub":"p","session_token":"t"})", ""},
    {"create as array", 0, R"(["t","p","c"])", ""},
    {"create array too short", 0, R"(["t","p"])",
     "invalid length 2, expected struct SessionCreateResult with 3 elements at line 1 column 9"},
    {"verify, only verified", 1, R"({"verified":true})", ""},
    {"verify as array of nulls", 1, "[true,null,null,null]", ""},
    {"verify array of one", 1, "[true]",
     "invalid length 1, expected struct SessionVerifyResult with 4 elements at line 1 column 6"},
    {"verify without verified", 1, R"({"session_id":"s"})",
     "missing field `verified` at line 1 column 18"},
    {"verify with verified twice", 1, R"({"verified":true,"verified":false})",
     "duplicate field `verified` at line 1 column 28"},
    {"verify as text", 1, R"("yes")",
     "invalid type: string \"yes\", expected struct SessionVerifyResult at line 1 column 5"},
    {"negotiate as array", 2, R"(["c",true])", ""},
    {"negotiate array of three", 2, R"(["c",true,1])", "trailing characters at line 1 column 11"},
    {"sign as array of two", 3, R"(["c2ln",null])", ""},
    {"sign as array of one", 3, R"(["c2ln"])",
     "invalid length 1, expected struct SignResponse with 2 elements at line 1 column 8"},
    {"sign without signature", 3, R"({"algorithm":"ed25519"})",
     "missing field `signature` at line 1 column 23"},
};

// Dispatches on the record number and reduces each outcome to its error text, empty on success, so
// all four records are compared the same way.
std::string read_any(int record, std::string_view text) {
  const auto outcome = [](const auto& r) { return r ? std::string() : r.error(); };
  switch (record) {
    case 0:
      return outcome(read_session_create_result(text));
    case 1:
      return outcome(read_session_verify_result(text));
    case 2:
      return outcome(read_negotiate_result(text));
    // Any number other than 0, 1 or 2 reads a sign response.
    default:
      return outcome(read_sign_response(text));
  }
}

TEST(ProviderReply, ResultRecordsReadObjectAndArrayForms) {
  for (const auto& c : kRecords) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_any(c.record, c.text), c.error);
  }
  // A null cipher reads as absent, the same as a missing key.
  const auto verify = read_session_verify_result(R"({"verified":true,"cipher":null})");
  ASSERT_TRUE(verify);
  EXPECT_TRUE(verify->verified);
  EXPECT_FALSE(verify->session_id || verify->cipher || verify->session_key);
  // The array form fills fields by position, so the fourth element becomes session_key.
  const auto full = read_session_verify_result(R"([false,"s","c","k"])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->session_key, "k");
}

}  // namespace
}  // namespace kelvarn::core::klar
