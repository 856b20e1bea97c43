// HTTP through the LattixAPI tunnel, against the LattixAPI stand-in on a real
// Unix socket: the requests it receives, the id counter, the stand-in's
// hostile modes, and the decoding of the tunnel's results.

#include "core/transport/lattix_api.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "testing/peers/lattix_api.hpp"
#include "testing/peers/peer_testing.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::core {
namespace {

using kelvarn::testing::run_sync;
using kelvarn::testing::peers::LattixApiPeer;
using kelvarn::testing::peers::LattixMode;
using kelvarn::testing::peers::TempDir;
using namespace std::chrono_literals;

// "<status> <body>" or the error's display.
std::string shown(const Result<HttpResponse>& response) {
  // Showing either the response or the error display as text lets each test compare outcomes with
  // a single string.
  if (!response) return response.error().to_string();
  return std::to_string(response->status) + " " + response->body;
}

// run_sync drives the coroutine to completion, so each request finishes before the next line runs.
std::string get(LattixApiTransport& transport, std::string url) {
  return shown(run_sync(transport.get(std::move(url))));
}

TEST(LattixApiTransport, SendsEachRequestAsOneHttpRequestCall) {
  TempDir dir;
  // The peer answers the listed (method, url) pairs with the given status and body; a request it
  // does not list gets 404 with an empty body.
  LattixApiPeer peer(dir.file("lattix.sock"), LattixMode::normal,
                     {{{"GET", "http://d/health"}, {200, "ok"}},
                      {{"POST", "http://d/register"}, {201, R"({"id":"s1"})"}},
                      {{"GET", "/q?a%20b=x%26y&c=~"}, {200, "found"}}});
  LattixApiTransport transport(peer.socket_path());

  EXPECT_EQ(get(transport, "http://d/health"), "200 ok");
  // The keys are given as b then a, so the expected request shows the sorted order of the sent
  // text.
  EXPECT_EQ(shown(run_sync(transport.post_json("http://d/register", {{"b", 1}, {"a", "x"}}))),
            R"(201 {"id":"s1"})");
  // The peer answers 200 only if the names and values are percent-encoded into exactly the listed
  // URL.
  EXPECT_EQ(shown(run_sync(transport.get_with_query("/q", {{"a b", "x&y"}, {"c", "~"}}))),
            "200 found");
  // An empty query leaves "/q" unchanged, and the peer does not list it, hence "404 ".
  EXPECT_EQ(shown(run_sync(transport.get_with_query("/q", {}))), "404 ");

  const auto requests = peer.requests();
  // Four calls produce four requests on four connections, with ids 1 to 4 in order.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(
      requests[0],
      R"({"id":1,"jsonrpc":"2.0","method":"http.request","params":{"method":"GET","url":"http://d/health"}})");
  EXPECT_EQ(
      requests[1],
      R"({"id":2,"jsonrpc":"2.0","method":"http.request","params":{"body":"{\"a\":\"x\",\"b\":1}",)"
      R"("headers":{"Content-Type":"application/json"},"method":"POST","url":"http://d/register"}})");
  // requests[2] is not compared here; the 200 answer above already shows that its URL matched.
  EXPECT_EQ(
      requests[3],
      R"({"id":4,"jsonrpc":"2.0","method":"http.request","params":{"method":"GET","url":"/q"}})");
  // One connection per call.
  EXPECT_EQ(peer.connections(), 4u);
  // After four connected calls the counter reads 5, and the path appears quoted in the debug form.
  EXPECT_EQ(transport.debug_string(), "LattixApiTransport { socket_path: \"" +
                                          peer.socket_path().string() + "\", request_id: 5 }");
}

TEST(LattixApiTransport, AFailedConnectTakesNoId) {
  TempDir dir;
  LattixApiTransport transport(dir.file("none.sock"));
  // No socket exists yet, so the connect fails with the operating system's message and no id is
  // drawn.
  EXPECT_EQ(get(transport, "/"), "ipc error (connect): UDS connection to " + dir.file("none.sock") +
                                     " failed: No such file or directory");
  // Creating the peer at the same path makes the next call connect. Its id is 1, which proves the
  // failed call took none.
  LattixApiPeer peer(dir.file("none.sock"));
  EXPECT_EQ(get(transport, "/"), "404 ");
  EXPECT_EQ(nlohmann::json::parse(peer.requests().at(0))["id"], 1);
}

TEST(LattixApiTransport, UnsendableBodyFailsBeforeConnecting) {
  TempDir dir;
  LattixApiPeer peer(dir.file("lattix.sock"));
  LattixApiTransport transport(peer.socket_path());
  // The byte \xfe is not valid UTF-8, so the UTF-8 check rejects the body.
  const auto response = run_sync(transport.post_json("/", {{"k", std::string("\xfe")}}));
  EXPECT_EQ(shown(response),
            "ipc error (serialization): POST body serialization failed: a string is not valid "
            "UTF-8");
  // No connection was opened because serialization failed first.
  EXPECT_EQ(peer.connections(), 0u);
}

TEST(LattixApiTransport, HostilePeersGiveErrors) {
  // Only the silent peer waits for the limit; the others are answered well
  // within the default one, however loaded the machine.
  struct Case {
    LattixMode mode;
    std::chrono::milliseconds limit;
    std::string_view error;
  };
  // The oversize reply is one byte over the limit of 8388608 bytes, and the read error names both
  // sizes.
  const Case cases[] = {
      {LattixMode::refuse, kFramedCallTimeout,
       "ipc error (jsonrpc_-32000): LattixAPI http.request: LattixAPI refused the request"},
      {LattixMode::garbage, kFramedCallTimeout,
       "ipc error (invalid_json): LattixAPI http.request response parse: expected ident at line "
       "1 column 1"},
      {LattixMode::oversize, kFramedCallTimeout,
       "ipc error (read): LattixAPI response read: reply frame of 8388609 bytes exceeds the "
       "limit of 8388608 bytes"},
      {LattixMode::hang, 200ms, "ipc error (read): LattixAPI http.request: read timeout (200ms)"},
  };
  // Each case gets its own directory, peer and transport, so ids and sockets do not carry over
  // between cases.
  for (const auto& [mode, limit, error] : cases) {
    TempDir dir;
    LattixApiPeer peer(dir.file("lattix.sock"), mode);
    LattixApiTransport transport(peer.socket_path(), limit);
    EXPECT_EQ(get(transport, "/"), error);
    // Every hostile mode still received exactly one request, so each failure arises while the
    // reply is read.
    EXPECT_EQ(peer.requests().size(), 1u);
  }
}

// lattix_call also serves methods other than "http.request" and returns their raw result objects.
TEST(LattixApiCall, AnswersAnnounceAndDeregister) {
  TempDir dir;
  LattixApiPeer peer(dir.file("lattix.sock"));
  LattixApiTransport transport(peer.socket_path());
  auto announced = run_sync(lattix_call(transport, "vantid.announce", {{"name", "kelvarn"}}));
  ASSERT_TRUE(announced) << announced.error().to_string();
  EXPECT_EQ((*announced)["status"], "registered");
  auto gone = run_sync(lattix_call(transport, "lifecycle.deregister", {{"name", "kelvarn"}}));
  ASSERT_TRUE(gone) << gone.error().to_string();
  EXPECT_EQ((*gone)["status"], "deregistered");
  // An unknown method gives the JSON-RPC error code -32601 inside the phase, and the peer's
  // message after the label and method.
  EXPECT_EQ(run_sync(lattix_call(transport, "no.such", nullptr)).error().to_string(),
            "ipc error (jsonrpc_-32601): LattixAPI no.such: Method not found");
}

TEST(DecodeHttpResponse, ReadsStatusAndBase64Body) {
  // Each pair gives a result object and the expected shown outcome, covering edge statuses, a
  // non-string body and rejected shapes.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"status":200,"body":"aGk="})", "200 hi"},
      {R"({"status":204})", "204 "},
      {R"({"status":200,"body":7})", "200 "},
      {R"({"status":70000,"body":""})", "500 "},
      {R"({"status":65535})", "65535 "},
      {R"({"status":0})", "0 "},
      {"null", "ipc error (invalid_json): Missing 'status' in HTTP response"},
      {R"({"status":-1})", "ipc error (invalid_json): Missing 'status' in HTTP response"},
      {R"({"status":200.5})", "ipc error (invalid_json): Missing 'status' in HTTP response"},
      {R"({"status":"200"})", "ipc error (invalid_json): Missing 'status' in HTTP response"},
      {R"([200])", "ipc error (invalid_json): Missing 'status' in HTTP response"},
  };
  for (const auto& [result, outcome] : cases) {
    // SCOPED_TRACE names the input in any failure message.
    SCOPED_TRACE(result);
    EXPECT_EQ(shown(decode_http_response(nlohmann::json::parse(result))), outcome);
  }
  // Only canonical padded Base64 is a body.
  for (std::string_view body : {"aGk", "aGk=\n", "a Gk=", "aGl="}) {
    SCOPED_TRACE(body);
    // Every one of these bodies is rejected, and the error keeps the decoder's own text after the
    // fixed prefix.
    const auto decoded = decode_http_response({{"status", 200}, {"body", body}});
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().to_string().starts_with(
        "ipc error (invalid_json): base64 decode failed: "));
  }
}

}  // namespace
}  // namespace kelvarn::core
