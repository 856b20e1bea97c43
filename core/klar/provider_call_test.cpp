// Taking provider replies apart, reading the result records out of them, and
// what an exchange leaves behind in its reader.

#include "core/klar/provider_call.hpp"
#include "core/runtime/deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "core/klar/provider_client.hpp"
#include "core/klar/signing.hpp"
#include "core/net/memory_stream_testing.hpp"
#include "core/service/run_sync.hpp"

namespace kelvarn::core::klar {
namespace {

// One reply line and what interpret_provider_reply must make of it: on success the raw result
// text, on failure the error's to_string, which opens with its phase tag such as jsonrpc_-32601 or
// no_result.
struct ReplyCase {
  std::string_view name;
  std::string_view line;
  // The result's text, or the error's display.
  std::string_view outcome;
};

// The cases follow the interpreter's order: parse failures, then any error member, then result.
// The result cases show that the text is cut from the line, so the last repeated result and a
// repeated key inside it both survive.
constexpr ReplyCase kReplies[] = {
    {"result beside another id", R"({"jsonrpc":"2.0","id":7,"result":{"a":1}})", R"({"a":1})"},
    {"white space around the line", " \t{\"result\" : [true,null,null,null] }\r\n",
     "[true,null,null,null]"},
    {"repeated result keeps the last", R"({"result":1,"result":{"b":2}})", R"({"b":2})"},
    {"repeated key inside the result kept for the reader", R"({"result":{"x":1,"x":2}})",
     R"({"x":1,"x":2})"},
    {"error object", R"({"id":1,"error":{"code":-32601,"message":"Method not found"}})",
     "ipc error (jsonrpc_-32601): KLAR provider m: Method not found"},
    {"error null beside a result", R"({"result":{},"error":null})",
     "ipc error (jsonrpc_-1): KLAR provider m: unknown error"},
    {"fractional code", R"({"error":{"code":1.5,"message":"x"}})",
     "ipc error (jsonrpc_-1): KLAR provider m: x"},
    {"code as text, no message", R"({"error":{"code":"7"}})",
     "ipc error (jsonrpc_-1): KLAR provider m: unknown error"},
    {"code past i64", R"({"error":{"code":9223372036854775808,"message":"x"}})",
     "ipc error (jsonrpc_-1): KLAR provider m: x"},
    {"smallest i64 code", R"({"error":{"code":-9223372036854775808,"message":7}})",
     "ipc error (jsonrpc_-9223372036854775808): KLAR provider m: unknown error"},
    {"error as text", R"({"error":"boom"})",
     "ipc error (jsonrpc_-1): KLAR provider m: unknown error"},
    {"no result", R"({"jsonrpc":"2.0","id":1})",
     "ipc error (no_result): KLAR provider m: missing result field"},
    {"not an object", "[1,2]", "ipc error (no_result): KLAR provider m: missing result field"},
    {"not JSON", "hello",
     "ipc error (invalid_json): KLAR provider m response parse: expected value at line 1 column 1"},
    {"empty line", "",
     "ipc error (invalid_json): KLAR provider m response parse: EOF while parsing a value at line "
     "1 column 0"},
    {"trailing text", R"({"result":1} x)",
     "ipc error (invalid_json): KLAR provider m response parse: trailing characters at line 1 "
     "column 14"},
};

// A fixed label and the method name m make every expected error text predictable; SCOPED_TRACE
// names a failing case.
TEST(ProviderReply, IsTakenApartByErrorThenResult) {
  for (const auto& c : kReplies) {
    SCOPED_TRACE(c.name);
    const auto outcome = interpret_provider_reply(c.line, "KLAR provider", "m");
    EXPECT_EQ(outcome ? *outcome : outcome.error().to_string(), c.outcome);
  }
}

// A result text for one of four record readers, chosen by number, with the error text that reader
// must give.
struct RecordCase {
  std::string_view name;
  int record;  // 0 create, 1 verify, 2 negotiate, 3 sign
  std::string_view text;
  std::string_view error;  // empty: read
};

// Covers both accepted forms: objects with keys in any order and unknown keys skipped, and arrays
// in field order. A short array reports its length against the struct's field count, and an extra
// array element shows as trailing characters. A missing or repeated key is named with its
// position.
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

// Maps the record number to its reader and reduces the outcome to an empty string on success or
// the reader's error text, so all four readers share one table.
std::string read_any(int record, std::string_view text) {
  const auto outcome = [](const auto& r) { return r ? std::string() : r.error(); };
  switch (record) {
    case 0:
      return outcome(read_session_create_result(text));
    case 1:
      return outcome(read_session_verify_result(text));
    case 2:
      return outcome(read_negotiate_result(text));
    default:
      return outcome(read_sign_response(text));
  }
}

TEST(ProviderReply, ResultRecordsReadObjectAndArrayForms) {
  for (const auto& c : kRecords) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_any(c.record, c.text), c.error);
  }
  // A null cipher reads as absent, the same as an omitted optional field.
  const auto verify = read_session_verify_result(R"({"verified":true,"cipher":null})");
  ASSERT_TRUE(verify);
  EXPECT_TRUE(verify->verified);
  EXPECT_FALSE(verify->session_id || verify->cipher || verify->session_key);
  // The full array form fills every field in order: verified, session_id, cipher, session_key.
  const auto full = read_session_verify_result(R"([false,"s","c","k"])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->session_key, "k");
}

// These pin the units the timeout texts print: a 10 s limit as 10s, a 250 ms limit as 250ms.
TEST(ProviderReply, LimitsReadAsTheTimeOutTextsShowThem) {
  EXPECT_EQ(format_limit(std::chrono::seconds(10)), "10s");
  EXPECT_EQ(format_limit(std::chrono::milliseconds(250)), "250ms");
}

TEST(ProviderExchange, WipesTheReplyFromTheReaderAndKeepsTheBytesAfterIt) {
  // The reply comes in two reads, the second shorter than the first and
  // ending with the next reply's first bytes: the first read's tail stays
  // behind them in the buffer unless it is wiped.
  const std::string reply = R"({"id":2,"result":{"session_key":"c2VjcmV0IGtleSBieXRlcw=="}})"
                            "\n";
  const std::string next = R"({"id":3)";
  // With the split at reply.size() - 10, the second read carries the reply's last 10 bytes and
  // then next; the checks below rely on those numbers.
  core::testing::MemoryStream stream(reply + next, reply.size() - 10);
  BufferedReader reader(stream);
  const auto deadline = std::chrono::steady_clock::now() + kProviderCallTimeout;
  const auto text = core::testing::run_sync(provider_exchange(stream, reader, "KLAR provider",
                                                              "klar.session.verify", 2,
                                                              nlohmann::json::object(), deadline));
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, R"({"session_key":"c2VjcmV0IGtleSBieXRlcw=="})");

  // The checks view the whole kReadBufferSize buffer. Its first 10 bytes, the consumed end of the
  // reply, must be zeros. The 7 bytes after them must still be next. Everything after that must be
  // zeros, the longer first read's tail included.
  const std::string_view buffer(static_cast<const char*>(stream.last_read.data()),
                                stream.last_read.size());
  ASSERT_EQ(buffer.size(), kReadBufferSize);
  EXPECT_EQ(buffer.substr(0, 10), std::string(10, '\0'));
  EXPECT_EQ(buffer.substr(10, next.size()), next);
  EXPECT_EQ(buffer.find_first_not_of('\0', 10 + next.size()), std::string_view::npos);
}

}  // namespace
}  // namespace kelvarn::core::klar
