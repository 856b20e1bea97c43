// Length-framed JSON-RPC calls over connected Unix sockets: the bytes
// written, and every way a reply can go wrong.

#include "core/transport/framed_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <asio/write.hpp>

#include "testing/support/memory_stream.hpp"
#include "testing/support/run.hpp"
#include "testing/support/socket_pair.hpp"

namespace kelvarn::core {
namespace {

using asio::local::stream_protocol;
using kelvarn::testing::run_sync;
using kelvarn::testing::SocketPair;
using namespace std::chrono_literals;

// The most significant byte comes first: be32(0x01020304) gives the bytes 0x01, 0x02, 0x03, 0x04.
std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// The frame a peer sends: the payload's size as 4 big-endian bytes, then the payload.
std::string framed(std::string_view payload) {
  return be32(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

// One call with the reply already waiting in the socket: "result <json>" or
// the error's display. Bounded so that a call that waits fails the test.
std::string call(SocketPair& pair, std::string_view method, nlohmann::json params, std::uint64_t id,
                 std::string_view label) {
  // The lambda takes copies so that the coroutine frame owns its arguments, and it runs on the
  // pair's own context.
  return run_sync(pair.ctx,
                  [](SocketPair& self, std::string m, nlohmann::json p, std::uint64_t i,
                     std::string l) -> asio::awaitable<std::string> {
                    auto result =
                        co_await bounded_call(json_rpc_call(*self.service, m, p, i, l), 5s, l, m);
                    co_return result ? "result " + result->dump() : result.error().to_string();
                  }(pair, std::string(method), std::move(params), id, std::string(label)));
}

// The reply is written before the call, so the read finds it at once. The request's members come
// out in sorted key order.
TEST(JsonRpcCall, WritesOneFrameWithSortedMembers) {
  SocketPair pair;
  asio::write(pair.peer, asio::buffer(framed(R"({"id":2,"jsonrpc":"2.0","result":null})")));
  EXPECT_EQ(
      call(pair, "lifecycle.deregister", {{"name", "kelvarn"}}, 2, "LattixAPI deregistration"),
      "result null");
  const std::string payload =
      R"({"id":2,"jsonrpc":"2.0","method":"lifecycle.deregister","params":{"name":"kelvarn"}})";
  // Compares the exact bytes the service wrote: one length prefix and one payload.
  EXPECT_EQ(pair.written_by_service(), framed(payload));
}

struct ReplyCase {
  std::string_view name;
  // An empty reply means the peer sends nothing and closes at once.
  std::string reply;  // the bytes the peer sends, then it closes its side
  std::string_view outcome;
};

// Each case runs on a fresh socket pair, so no bytes carry over between cases.
TEST(JsonRpcCall, TakesTheReplyApart) {
  const ReplyCase cases[] = {
      {"another id", framed(R"({"id":99,"result":true})"), "result true"},
      {"result null alone", framed(R"({"result":null})"), "result null"},
      {"result object", framed(R"({"jsonrpc":"2.0","id":1,"result":{"a":[1]}})"),
       R"(result {"a":[1]})"},
      {"error null beside a result", framed(R"({"result":1,"error":null})"),
       "ipc error (jsonrpc_-1): LattixAPI registration vantid.announce: Unknown error"},
      {"error object", framed(R"({"error":{"code":-32601,"message":"Method not found"}})"),
       "ipc error (jsonrpc_-32601): LattixAPI registration vantid.announce: Method not found"},
      {"error without message", framed(R"({"error":{"code":7}})"),
       "ipc error (jsonrpc_7): LattixAPI registration vantid.announce: Unknown error"},
      {"code out of range", framed(R"({"error":{"code":9223372036854775808,"message":"m"}})"),
       "ipc error (jsonrpc_-1): LattixAPI registration vantid.announce: m"},
      {"fractional code", framed(R"({"error":{"code":-1.5,"message":"m"}})"),
       "ipc error (jsonrpc_-1): LattixAPI registration vantid.announce: m"},
      {"array", framed("[1,2]"),
       "ipc error (no_result): LattixAPI registration vantid.announce: missing result field"},
      {"no result", framed(R"({"id":1,"jsonrpc":"2.0"})"),
       "ipc error (no_result): LattixAPI registration vantid.announce: missing result field"},
      {"empty payload", framed(""),
       "ipc error (invalid_json): LattixAPI registration vantid.announce response parse: EOF "
       "while parsing a value at line 1 column 0"},
      {"not JSON", framed("<html>"),
       "ipc error (invalid_json): LattixAPI registration vantid.announce response parse: expected "
       "value at line 1 column 1"},
      {"closed after two length bytes", be32(5).substr(0, 2),
       "ipc error (read): LattixAPI registration response length read: early eof"},
      {"closed at once", "",
       "ipc error (read): LattixAPI registration response length read: early eof"},
      {"closed inside the payload", be32(10) + "{\"res",
       "ipc error (read): LattixAPI registration response read: early eof"},
      // Refused from the length alone: the peer never sends the payload.
      {"one byte over the bound", be32((8u << 20) + 1),
       "ipc error (read): LattixAPI registration response read: reply frame of 8388609 bytes "
       "exceeds the limit of 8388608 bytes"},
      {"largest length", be32(0xFFFFFFFF),
       "ipc error (read): LattixAPI registration response read: reply frame of 4294967295 bytes "
       "exceeds the limit of 8388608 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    asio::write(pair.peer, asio::buffer(c.reply));
    // The oversize lengths keep the peer open: the call must not wait for a payload.
    if (!c.name.starts_with("one byte") && !c.name.starts_with("largest")) {
      pair.peer.shutdown(stream_protocol::socket::shutdown_send);
    }
    EXPECT_EQ(call(pair, "vantid.announce", nlohmann::json::object(), 1, "LattixAPI registration"),
              c.outcome);
  }
}

TEST(JsonRpcCall, AcceptsAFrameOfExactlyTheBound) {
  SocketPair pair;
  std::string reply = R"({"result":"big"})";
  // Padded with spaces to exactly 8388608 bytes; the parser skips the trailing whitespace, so the
  // result is still "big".
  reply.resize(kMaxReplyFrame, ' ');
  // The reply is larger than the socket's buffer: the peer writes it from a thread.
  std::thread writer([&] { asio::write(pair.peer, asio::buffer(framed(reply))); });
  EXPECT_EQ(call(pair, "m", nullptr, 1, "LattixAPI"), R"(result "big")");
  // Joined after the call has read the whole frame, so the write has already finished.
  writer.join();
}

TEST(JsonRpcCall, SendFailuresNameTheStep) {
  testing::MemoryStream stream;
  // The lone byte is not valid UTF-8, as the expected text states, so serialization fails.
  const nlohmann::json bad = {{"k", std::string("\xc3")}};
  auto result = run_sync(json_rpc_call(stream, "m", bad, 1, "LattixAPI"));
  EXPECT_EQ(result.error().to_string(),
            "ipc error (serialization): LattixAPI: request serialize: a string is not valid UTF-8");
  // Nothing reaches the stream when serialization fails.
  EXPECT_EQ(stream.written, "");

  // With the stream failing its writes, the error is reported at the length step.
  stream.write_error = std::make_error_code(std::errc::broken_pipe);
  result = run_sync(json_rpc_call(stream, "m", nullptr, 1, "LattixAPI"));
  EXPECT_EQ(result.error().to_string(), "ipc error (write): LattixAPI length write: Broken pipe");
}

// No reply is ever written and the peer stays open, so only the 150ms bound ends the call.
TEST(BoundedCall, AnUnansweredCallFailsAsARead) {
  SocketPair pair;
  const auto outcome = run_sync(pair.ctx, [](SocketPair& self) -> asio::awaitable<std::string> {
    auto result = co_await bounded_call(json_rpc_call(*self.service, "m", nullptr, 1, "LattixAPI"),
                                        150ms, "LattixAPI", "m");
    co_return result ? "result" : result.error().to_string();
  }(pair));
  EXPECT_EQ(outcome, "ipc error (read): LattixAPI m: read timeout (150ms)");
}

}  // namespace
}  // namespace kelvarn::core
