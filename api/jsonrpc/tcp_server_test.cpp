// The JSON-RPC TCP listener, through real sockets: socat for newline-delimited
// JSON, curl for HTTP/1.1, and raw clients for exact bytes, bounds, bad input,
// the connection cap and stopping. A real ledger answers behind it.

#include "api/jsonrpc/tcp_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/net/stream_io.hpp"
#include "core/json/nlohmann.hpp"
#include "core/log.hpp"
#include "testing/support/jsonrpc_server.hpp"
#include "testing/support/logs.hpp"

namespace kelvarn::api {
namespace {

using testing::ProcessResult;
using testing::RawClient;
using testing::run_process;
using testing::wait_until;
using namespace std::chrono_literals;
using Level = core::LogLevel;

// The log target every server message carries; count_lines and logs_.contains match on it.
constexpr std::string_view kTarget = "kelvarn_api::jsonrpc::server";
// A request that needs no ledger state and always gets the same error reply, so a wrong reply
// points at the transport, not the ledger.
constexpr std::string_view kUnknownMethod = R"({"jsonrpc":"2.0","method":"no.such","id":7})";
constexpr std::string_view kUnknownMethodReply =
    R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found: no.such"},"id":7})";

// With no id this builds a notification; doubled braces are literal braces in fmt.
// create_spine("did:test:a", 3) gives
// {"jsonrpc":"2.0","method":"spine.create","params":{"name":"n","owner":"did:test:a"},"id":3}.
std::string create_spine(std::string_view owner, std::optional<int> id) {
  const std::string id_member = id ? fmt::format(R"(,"id":{})", *id) : "";
  return fmt::format(
      R"({{"jsonrpc":"2.0","method":"spine.create","params":{{"name":"n","owner":"{}"}}{}}})",
      owner, id_member);
}

// The exact reply bytes expected for a JSON-RPC body, with Content-Length the body's byte count.
std::string http_200(std::string_view body, std::string_view connection) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: {}\r\n\r\n{}",
      body.size(), connection, body);
}

// Each header in `headers` must end with CRLF; the Content-Length added here is the body's size.
std::string http_post(std::string_view headers, std::string_view body) {
  return fmt::format("POST / HTTP/1.1\r\nHost: x\r\n{}Content-Length: {}\r\n\r\n{}", headers,
                     body.size(), body);
}

std::size_t count_lines(const core::LogCapture& logs, Level level, std::string_view text) {
  return testing::count_lines(logs, level, kTarget, text);
}

class TcpServer : public testing::JsonRpcServerTest {
 protected:
  // Debug level is needed so the "JSON-RPC connection from" lines are logged; the connection-count
  // tests wait on them.
  void SetUp() override { core::set_level_for("kelvarn_api", Level::debug); }

  void start(TcpServerSettings settings = {}) { start_tcp(std::move(settings)); }

  std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

  // "-t 5" lets the client wait up to five seconds after its input ends, so replies still arrive.
  ProcessResult socat(std::string_view input) {
    return run_process({"socat", "-t", "5", "-", fmt::format("TCP:127.0.0.1:{}", port_)}, input);
  }

  // The number of spines the ledger holds, asked over a fresh connection.
  std::uint64_t spine_count() {
    // A fresh connection, so the count does not depend on the state of any connection a test
    // holds.
    RawClient c = RawClient::tcp(port_);
    c.send(R"({"jsonrpc":"2.0","method":"spine.list","id":0})"
           "\n");
    const auto reply = nlohmann::json::parse(c.read_line());
    return reply["result"]["count"].get<std::uint64_t>();
  }
};

TEST_F(TcpServer, NewlineDelimitedJsonOverSocat) {
  start();
  EXPECT_TRUE(logs_.contains(
      Level::info, kTarget,
      fmt::format("Kelvarn JSON-RPC server listening on http://127.0.0.1:{}", port_)));
  // Five lines give three replies: the create with id 1, the list with id "two", and a parse error
  // for the HTTP line; the blank lines and the notification give none.
  const std::string input = create_spine("did:test:alice", 1) + "\r\n" +  // CRLF accepted
                            "\n \t \n" +                                  // blank lines skipped
                            create_spine("did:test:bob", std::nullopt) + "\n" +  // notification
                            R"({"jsonrpc":"2.0","method":"spine.list","id":"two"})"
                            "\n" +
                            "POST / HTTP/1.1\n";  // only the first line is tested for HTTP
  const auto result = socat(input);
  ASSERT_EQ(result.exit_code, 0) << result.err;

  std::vector<std::string> lines;
  std::size_t pos = 0;
  // Each reply must end with a line feed; a final fragment without one fails the loop's assertion.
  while (pos < result.out.size()) {
    const std::size_t nl = result.out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "every response ends with a line feed";
    lines.push_back(result.out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << result.out;
  const auto created = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(created["id"], 1);
  EXPECT_TRUE(created["result"]["spine_id"].is_string());
  // The notification ran: two spines.
  EXPECT_TRUE(lines[1].starts_with(R"({"jsonrpc":"2.0","result":{"count":2,)")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(R"(,"id":"two"})")) << lines[1];
  EXPECT_EQ(
      lines[2],
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error: invalid JSON"},"id":null})");
}

TEST_F(TcpServer, HttpOverCurl) {
  start();
  // The empty "Expect:" header keeps the HTTP client from sending "Expect: 100-continue"; "-i"
  // puts the status line and headers into the output compared below.
  const std::vector<std::string> base = {
      "curl", "-s", "-S",      "-i", "--max-time",
      "5",    "-H", "Expect:", "-H", "Content-Type: application/json"};
  auto curl = [&](std::vector<std::string> extra, std::string_view input = "") {
    std::vector<std::string> argv = base;
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = run_process(argv, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };

  // A POST gets a 200 whose Content-Length is the body's, keep-alive by default.
  const std::string reply = curl({"--data-binary", "@-", url()}, kUnknownMethod);
  EXPECT_EQ(reply, http_200(kUnknownMethodReply, "keep-alive"));

  // Two requests reuse one connection: one connect in all.
  const std::string two =
      curl({"-o", "/dev/null", "-w", "%{num_connects};", "--data-binary",
            std::string(kUnknownMethod), url(), "--next", "-H", "Expect:", "-o", "/dev/null", "-w",
            "%{num_connects};", "--data-binary", std::string(kUnknownMethod), url()});
  EXPECT_EQ(two, "1;0;");

  // "Connection: Close" in any case closes after the reply.
  EXPECT_EQ(curl({"-H", "Connection: Close", "--data-binary", "@-", url()}, kUnknownMethod),
            http_200(kUnknownMethodReply, "close"));

  // A notification gets 204 and is executed.
  EXPECT_EQ(curl({"--data-binary", "@-", url()}, create_spine("did:test:n", std::nullopt)),
            "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n");
  // One spine exists, so the notification ran although it got no body back.
  EXPECT_EQ(spine_count(), 1u);

  // A browser's request (Origin header) is refused and not executed.
  EXPECT_EQ(curl({"-H", "Origin: http://example.com", "--data-binary", "@-", url()},
                 create_spine("did:test:web", 1)),
            "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n");
  // Still one spine: the request with an Origin header was refused before it ran.
  EXPECT_EQ(spine_count(), 1u);

  // A GET has no body: the parse error, with status 200.
  EXPECT_EQ(
      curl({url()}),
      http_200(
          R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error: invalid JSON"},"id":null})",
          "keep-alive"));
}

TEST_F(TcpServer, HttpExactBytes) {
  start();
  const std::string parse_error =
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error: invalid JSON"},"id":null})";
  struct Case {
    std::string name;
    std::string request;
    std::string reply;
  };
  const std::string body(kUnknownMethod);
  // Each case is sent whole on a fresh connection, then the write side is shut, and the reply must
  // match byte for byte.
  const std::vector<Case> cases = {
      {"header names in any case",
       fmt::format("POST / HTTP/1.1\r\nCONTENT-LENGTH: {}\r\ncOnNeCtIoN: close\r\n\r\n{}",
                   body.size(), body),
       http_200(kUnknownMethodReply, "close")},
      {"plus sign",
       fmt::format("POST / HTTP/1.1\r\nContent-Length: +{}\r\n\r\n{}", body.size(), body),
       http_200(kUnknownMethodReply, "keep-alive")},
      {"close anywhere in the value", http_post("Connection: keep-alive, close\r\n", body),
       http_200(kUnknownMethodReply, "close")},
      {"origin, lower case", http_post("origin: null\r\n", body),
       "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n"},
      // The unread body is then the next "request line", which ends the exchange.
      {"malformed length", fmt::format("POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n{}", body),
       http_200(parse_error, "keep-alive")},
      {"pipelined, then a blank line",
       http_post("", body) + http_post("", body) + "\r\n" + http_post("", body),
       http_200(kUnknownMethodReply, "keep-alive") + http_200(kUnknownMethodReply, "keep-alive")},
      {"a line that is no request line", http_post("", body) + "hello\n" + http_post("", body),
       http_200(kUnknownMethodReply, "keep-alive")},
  };
  for (const auto& c : cases) {
    RawClient client = RawClient::tcp(port_);
    ASSERT_TRUE(client.send(c.request)) << c.name;
    // Shutting the write side gives the server end-of-stream after the requests, so each case ends
    // with the server closing.
    client.shutdown_write();
    const auto got = client.read(5s);
    EXPECT_EQ(got.bytes, c.reply) << c.name;
    EXPECT_EQ(got.end, RawClient::End::Closed) << c.name;
  }
  // The "malformed length" case is the one that logs this warning.
  EXPECT_TRUE(logs_.contains(Level::warn, kTarget,
                             "Malformed Content-Length header abc: invalid digit found in string"));
}

TEST_F(TcpServer, OversizedAndBrokenInputClosesTheConnection) {
  start();
  // One byte over the limit, which the warnings report as 16777216 bytes.
  const std::string big(kMaxMessageSize + 1, 'x');
  struct Case {
    std::string name;
    std::string request;
    // Set only for the cut-short body: there the server waits for the rest of the body, so
    // end-of-stream must come from the client.
    bool shutdown;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"line over the limit", big, false,
       "connection error: line exceeds the limit of 16777216 bytes"},
      {"header line over the limit", "POST / HTTP/1.1\r\nX: " + big, false,
       "connection error: line exceeds the limit"},
      {"declared body over the limit", "POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n{",
       false, "connection error: HTTP body exceeds the limit of 16777216 bytes"},
      {"huge declared body", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n",
       false, "connection error: HTTP body exceeds the limit"},
      {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n{\"a\":", true,
       "connection error: early eof"},
      {"invalid UTF-8", "{\"a\":\"\xC0\xAF\"}\n", false,
       "connection error: stream did not contain valid UTF-8"},
      {"invalid UTF-8 in a header", "POST / HTTP/1.1\r\nX: \xFF\r\n\r\n", false,
       "connection error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    RawClient client = RawClient::tcp(port_);
    client.send(c.request);  // the server may close before it has read everything
    if (c.shutdown) client.shutdown_write();
    const auto got = client.read(10s);
    EXPECT_EQ(got.bytes, "") << c.name;
    // Closed or reset both pass; only a server that kept the connection open would time out.
    EXPECT_NE(got.end, RawClient::End::TimedOut) << c.name;
    // Polled, since the warning is logged by the connection task and may come after the client
    // sees the close.
    EXPECT_TRUE(wait_until([&] { return logs_.contains(Level::warn, kTarget, c.warning); }))
        << c.name;
  }

  // A message of exactly the limit is still served.
  std::string at_limit = R"({"jsonrpc":"2.0","method":"no.such","id":7,"pad":")";
  // The two bytes left are the closing quote and brace: prefix + (limit - prefix - 2) + 2 equals
  // the limit.
  at_limit += std::string(kMaxMessageSize - at_limit.size() - 2, 'p') + "\"}";
  ASSERT_EQ(at_limit.size(), kMaxMessageSize);
  RawClient client = RawClient::tcp(port_);
  // The CRLF after the line is not counted against the limit: the line alone is exactly the limit
  // and is still answered.
  ASSERT_TRUE(client.send(at_limit + "\r\n"));
  EXPECT_EQ(client.read_line(20s), std::string(kUnknownMethodReply) + "\n");
}

TEST_F(TcpServer, ClosingOnBadInputDeliversWhatWasWritten) {
  start();
  // An answer larger than the socket buffers: part of it is still queued in
  // the kernel when the next line ends the connection, with input unread.
  const std::string id(200'000, 'i');
  const std::string request =
      fmt::format(R"({{"jsonrpc":"2.0","method":"no.such","id":"{}"}})", id);
  const std::string reply = fmt::format(
      R"({{"jsonrpc":"2.0","error":{{"code":-32601,"message":"method not found: no.such"}},"id":"{}"}})",
      id);
  // More input than the reader's buffer takes in, so some stays unread.
  std::string more;
  for (int i = 0; i < 2000; ++i) more += std::string(kUnknownMethod) + "\n";
  struct Case {
    std::string name;
    std::string input;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"line exchange", request + "\n{\"a\":\"\xC0\xAF\"}\n" + more, reply + "\n"},
      {"HTTP exchange", http_post("", request) + "POST / HTTP/1.1\r\nX: \xFF\r\n\r\n" + more,
       http_200(reply, "keep-alive")},
  };
  for (const auto& c : cases) {
    // Whether queued output is still in the kernel when the bad line arrives depends on timing, so
    // each case is run 25 times.
    for (int attempt = 0; attempt < 25; ++attempt) {
      RawClient client = RawClient::tcp(port_);
      ASSERT_TRUE(client.send(c.input)) << c.name;
      client.shutdown_write();
      const auto got = client.read(10s);
      ASSERT_EQ(got.end, RawClient::End::Closed) << c.name << ", attempt " << attempt;
      // Comparing sizes first gives a short message when the reply is cut; the byte comparison
      // through ASSERT_TRUE does not print the 200,000-byte strings.
      ASSERT_EQ(got.bytes.size(), c.reply.size()) << c.name << ", attempt " << attempt;
      ASSERT_TRUE(got.bytes == c.reply) << c.name << ", attempt " << attempt;
    }
  }
}

TEST_F(TcpServer, ClientThatKeepsSendingAfterAnErrorIsCutOff) {
  start();
  RawClient client = RawClient::tcp(port_);
  ASSERT_TRUE(client.send("{\"a\":\"\xC0\xAF\"}\n"));
  // The end of the stream comes at once; the input that follows is discarded
  // for a bounded time only, then the connection is gone.
  const auto got = client.read(10s);
  EXPECT_EQ(got.bytes, "");
  EXPECT_EQ(got.end, RawClient::End::Closed);
  EXPECT_TRUE(testing::keep_sending_until_closed(client));
  EXPECT_TRUE(wait_until([&] {
    return logs_.contains(Level::warn, kTarget,
                          "connection error: stream did not contain valid UTF-8");
  }));
}

TEST_F(TcpServer, SilentAndVanishingClients) {
  start();
  // A client that connects and leaves without a byte ends its task silently.
  const std::size_t errors_before = count_lines(logs_, Level::warn, "connection error");
  // Connects and closes without sending a byte.
  RawClient::tcp(port_).close();
  // Gives the server time to log an error if it would; none is expected.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count_lines(logs_, Level::warn, "connection error"), errors_before);

  // Clients that vanish mid-request, with a reset or an orderly end.
  RawClient vanishing = RawClient::tcp(port_);
  vanishing.send(R"({"jsonrpc":"2.0","method":)");
  // One client resets mid-request, the next ends in an orderly way after 30 bytes of HTTP headers.
  vanishing.reset();
  RawClient half = RawClient::tcp(port_);
  half.send(http_post("", "{}").substr(0, 30));
  half.close();

  // The server goes on serving.
  RawClient client = RawClient::tcp(port_);
  client.send(std::string(kUnknownMethod) + "\n");
  EXPECT_EQ(client.read_line(), std::string(kUnknownMethodReply) + "\n");
}

TEST_F(TcpServer, ManyClientsAtOnce) {
  start();
  // All connect first, then all send, then all read: none waits for another.
  // Connections are opened in batches that fit the listen backlog.
  std::vector<RawClient> clients;
  for (int i = 0; i < 300; ++i) {
    clients.push_back(RawClient::tcp(port_));
    // After the 100th, 200th and 300th connection the test waits until the server has accepted
    // every one opened so far.
    if (i % 100 == 99) {
      ASSERT_TRUE(wait_until([&] {
        return count_lines(logs_, Level::debug, "JSON-RPC connection from") == clients.size();
      }));
    }
  }
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(clients[i].send(
        fmt::format(R"({{"jsonrpc":"2.0","method":"no.such","id":{}}})", i) + "\n"));
  }
  for (int i = 0; i < 300; ++i) {
    const auto reply = nlohmann::json::parse(clients[i].read_line());
    EXPECT_EQ(reply["id"], i);
  }
  // Ledger writes from many connections at once.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(clients[i].send(create_spine(fmt::format("did:test:{}", i), i) + "\n"));
  }
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(nlohmann::json::parse(clients[i].read_line()).contains("result"));
  EXPECT_EQ(spine_count(), 20u);
}

TEST_F(TcpServer, ConnectionCap) {
  start();
  const auto accepted = [&] {
    return count_lines(logs_, Level::debug, "JSON-RPC connection from");
  };
  std::vector<RawClient> clients;
  // Eight batches of 128 fill the cap of 1024; each batch must be accepted before the next is
  // opened.
  for (std::size_t batch = 0; batch < 1024; batch += 128) {
    for (std::size_t i = 0; i < 128; ++i) clients.push_back(RawClient::tcp(port_));
    ASSERT_TRUE(wait_until([&] { return accepted() == clients.size(); })) << accepted();
  }

  // The 1,025th is closed at once.
  RawClient extra = RawClient::tcp(port_);
  // The connect succeeds because the kernel completes it before the server accepts; the server
  // then closes it at once.
  ASSERT_TRUE(extra.connected());
  EXPECT_EQ(extra.read(5s).end, RawClient::End::Closed);
  EXPECT_TRUE(logs_.contains(Level::warn, kTarget, "connection limit of 1024 reached"));

  // Open connections are still served; a freed slot takes a new one.
  clients.front().send(std::string(kUnknownMethod) + "\n");
  EXPECT_EQ(clients.front().read_line(), std::string(kUnknownMethodReply) + "\n");
  // Closing one connection frees a slot only once its drain ends, so the new connection is retried
  // until it is served.
  clients.back().close();
  EXPECT_TRUE(wait_until([&] {
    RawClient again = RawClient::tcp(port_);
    again.send(std::string(kUnknownMethod) + "\n");
    return again.read_line(1s) == std::string(kUnknownMethodReply) + "\n";
  }));
}

TEST_F(TcpServer, AcceptErrorsPauseTheLoop) {
  start();
  // The client socket is created before descriptors are starved, so it already has its own.
  RawClient client = RawClient::open(AF_INET);
  const auto errors = [&] {
    return count_lines(logs_, Level::warn, "accept error: Too many open files");
  };
  {
    testing::DescriptorStarvation starved;
    const auto began = std::chrono::steady_clock::now();
    client.connect_tcp(port_);  // queued until the server can accept it
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(wait_until([&] { return errors() >= 3; }));
    // One attempt per 100 ms, not a busy loop.
    const std::size_t seen = errors();
    const auto took = std::chrono::steady_clock::now() - began;
    // Allows one accept attempt per 100 ms plus two: after 350 ms, at most five errors.
    EXPECT_LE(seen, static_cast<std::size_t>(took / 100ms) + 2) << took / 1ms << " ms";
  }
  // Leaving the scope releases the descriptors; the queued connection is then accepted and served.
  client.send(std::string(kUnknownMethod) + "\n");
  EXPECT_EQ(client.read_line(), std::string(kUnknownMethodReply) + "\n");
}

TEST_F(TcpServer, BindFailures) {
  start();
  struct Case {
    std::string address;
    std::string text;
    std::error_code source;
  };
  // The port start() already bound, so a second bind fails with address_in_use.
  const std::string taken = fmt::format("127.0.0.1:{}", port_);
  const std::vector<Case> cases = {
      {taken, "bind failed: TCP bind at " + taken, std::make_error_code(std::errc::address_in_use)},
      {"127.0.0.1", "bind failed: TCP bind at 127.0.0.1",
       make_error_code(StreamErrc::invalid_socket_address)},
      {"127.0.0.1:65536", "bind failed: TCP bind at 127.0.0.1:65536",
       make_error_code(StreamErrc::invalid_port)},
  };
  for (const auto& c : cases) {
    auto started =
        runtime_.run(start_jsonrpc_tcp_server(c.address, service_, AuthMode::Permissive));
    ASSERT_FALSE(started) << c.address;
    EXPECT_EQ(started.error().kind(), ServerError::Kind::Bind);
    EXPECT_EQ(started.error().to_string(), c.text);
    EXPECT_EQ(started.error().source().value(), c.source.value());
    EXPECT_EQ(started.error().source().message(), c.source.message());
  }
  // Only the first start logged that it was listening; failed starts log nothing at info level.
  EXPECT_EQ(count_lines(logs_, Level::info, "Kelvarn JSON-RPC server listening"), 1u);
}

TEST_F(TcpServer, StopEndsTheAcceptLoopOnly) {
  start();
  RawClient open = RawClient::tcp(port_);
  open.send(std::string(kUnknownMethod) + "\n");
  EXPECT_EQ(open.read_line(), std::string(kUnknownMethodReply) + "\n");

  tcp_server_->stop();
  // Waits until the accept loop has ended before checking its shutdown log.
  EXPECT_TRUE(runtime_.run(tcp_server_->wait_done()));
  EXPECT_TRUE(logs_.contains(Level::info, kTarget, "JSON-RPC server shutting down"));
  // New connections are refused once the accept loop has stopped.
  EXPECT_FALSE(RawClient::tcp(port_).connected());

  // The connection opened before stop is still served.
  open.send(std::string(kUnknownMethod) + "\n");
  EXPECT_EQ(open.read_line(), std::string(kUnknownMethodReply) + "\n");
}

}  // namespace
}  // namespace kelvarn::api
