// The newline JSON-RPC client: the request line written, every way a reply
// line can go wrong, and what an exchange leaves behind in its reader.

#include "core/transport/line_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>

#include "testing/support/memory_stream.hpp"
#include "testing/support/run.hpp"
#include "testing/support/socket_pair.hpp"

namespace kelvarn::core {
namespace {

using kelvarn::testing::run_sync;

// The keys are given as z then a and come out as a then z. The line feed inside the string is
// escaped as \n, so the only raw line feed is the terminator.
TEST(WriteJsonLine, WritesOneCompactSortedLine) {
  testing::SocketPair pair;
  const nlohmann::json value = {{"z", "a\nb"}, {"a", {1, 2}}};
  const auto wrote = run_sync(pair.ctx, write_json_line(*pair.service, value, "KLAR provider"));
  ASSERT_TRUE(wrote) << wrote.error().to_string();
  EXPECT_EQ(pair.written_by_service(), "{\"a\":[1,2],\"z\":\"a\\nb\"}\n");
}

TEST(WriteJsonLine, FailuresNameTheStep) {
  // A value that cannot be sent writes nothing.
  testing::MemoryStream stream;
  // A lone 0xff byte is not valid UTF-8, so serializing fails before anything is written, and
  // `written` stays empty.
  const nlohmann::json bad = {{"k", std::string("\xff")}};
  auto wrote = run_sync(write_json_line(stream, bad, "KLAR provider"));
  EXPECT_EQ(wrote.error().to_string(),
            "ipc error (serialization): KLAR provider request serialize: a string is not valid "
            "UTF-8");
  EXPECT_EQ(stream.written, "");

  // The error is set before any byte goes out, so the first write fails and the text names the
  // "write" step.
  stream.write_error = std::make_error_code(std::errc::broken_pipe);
  wrote = run_sync(write_json_line(stream, nlohmann::json::object(), "KLAR provider"));
  EXPECT_EQ(wrote.error().to_string(), "ipc error (write): KLAR provider write: Broken pipe");

  // The text went out, its line feed did not.
  stream.write_room = 2;
  // The empty object's text "{}" is exactly two bytes, so it fits the room of two. The line feed
  // then meets the broken pipe still set above, and the text names the "newline" step.
  wrote = run_sync(write_json_line(stream, nlohmann::json::object(), "KLAR provider"));
  EXPECT_EQ(wrote.error().to_string(), "ipc error (write): KLAR provider newline: Broken pipe");
}

// One table row: the raw reply line and what interpret_line_reply should give for it.
struct LineReplyCase {
  std::string_view name;
  std::string_view line;
  // The result's text, or the error's display.
  std::string_view outcome;
};

// Rows show that an error member, even null, wins over a result. A code that is not an integer
// within i64 becomes -1, and a message that is not a string reads "unknown error". The result text
// is returned unparsed.
constexpr LineReplyCase kReplies[] = {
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

TEST(LineReply, IsTakenApartByErrorThenResult) {
  for (const auto& c : kReplies) {
    SCOPED_TRACE(c.name);
    const auto outcome = interpret_line_reply(c.line, "KLAR provider", "m");
    // Compares either the returned result text or the error's display, so one column covers both
    // outcomes.
    EXPECT_EQ(outcome ? *outcome : outcome.error().to_string(), c.outcome);
  }
}

TEST(LineExchange, WipesTheReplyFromTheReaderAndKeepsTheBytesAfterIt) {
  // The reply comes in two reads, the second shorter than the first and
  // ending with the next reply's first bytes: the first read's tail stays
  // behind them in the buffer unless it is wiped.
  const std::string reply = R"({"id":2,"result":{"session_key":"c2VjcmV0IGtleSBieXRlcw=="}})"
                            "\n";
  const std::string next = R"({"id":3)";
  // Each read yields at most reply.size() - 10 bytes. The first read takes all of the reply but
  // its last 10 bytes; the second takes those 10 and the 7 bytes of `next`, 17 in all.
  testing::MemoryStream stream(reply + next, reply.size() - 10);
  BufferedReader reader(stream);
  const auto deadline = std::chrono::steady_clock::now() + kLineCallTimeout;
  const auto text = run_sync(line_exchange(stream, reader, "KLAR provider", "klar.session.verify",
                                           2, nlohmann::json::object(), deadline));
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, R"({"session_key":"c2VjcmV0IGtleSBieXRlcw=="})");

  // last_read is the buffer that the reader handed to its final read, inspected after the
  // exchange.
  const std::string_view buffer(static_cast<const char*>(stream.last_read.data()),
                                stream.last_read.size());
  ASSERT_EQ(buffer.size(), kReadBufferSize);
  // The reply's last 10 bytes, its line feed among them, were consumed and must be zeroed.
  EXPECT_EQ(buffer.substr(0, 10), std::string(10, '\0'));
  // The next reply's first bytes follow untouched, kept for the next call.
  EXPECT_EQ(buffer.substr(10, next.size()), next);
  // Nothing nonzero remains past them, so none of the first, longer read lingers in the buffer.
  EXPECT_EQ(buffer.find_first_not_of('\0', 10 + next.size()), std::string_view::npos);
}

}  // namespace
}  // namespace kelvarn::core
