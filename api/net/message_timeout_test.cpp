// Progress limits, through real sockets on every listener kind with a short
// message time-out: a message that stalls, an HTTP header block that trickles
// and a TCP client that never sends its first message end their connection
// with a warning; a connection idle between messages is kept.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "testing/support/clients.hpp"
#include "testing/support/listeners.hpp"
#include "testing/support/runtime.hpp"

namespace kelvarn::api {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::Runtime;
using testing::TempDir;
using Level = core::LogLevel;

constexpr auto kLimit = 300ms;
constexpr std::string_view kRequest = R"({"jsonrpc":"2.0","method":"spine.list","id":1})";

// A binary-RPC frame header that announces `n` bytes.
std::string frame_header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

class MessageTimeout : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_level_for("kelvarn_api", Level::debug);
    listeners_.start(rt_, svc_, uds_path_, binrpc_path_,
                     [](net::ConnectionSettings& s) { s.message_timeout = kLimit; });
  }
  void TearDown() override {
    listeners_.stop();
    core::reset_log_levels();
  }

  core::LogCapture logs_;
  Runtime rt_;
  KelvarnApiService svc_;
  TempDir dir_;
  std::string uds_path_ = dir_.file("k.sock");
  std::string binrpc_path_ = dir_.file("k.binrpc.sock");
  testing::FourListeners listeners_;
};

TEST_F(MessageTimeout, AStalledMessageOrASilentTcpClientEndsItsConnection) {
  struct Case {
    const char* what;
    std::function<RawClient()> connect;
    std::string sent;  // then nothing more
    const char* target;
    const char* warning;  // the start of the warning's text
  };
  const unsigned short json_port = listeners_.jsonrpc_port();
  const unsigned short binrpc_port = listeners_.binrpc_port();
  const std::string line_stalled = "message not completed within the time limit";
  const Case cases[] = {
      {"silent JSON-RPC TCP client", [&] { return RawClient::tcp(json_port); }, "",
       "kelvarn_api::jsonrpc::server", "connection error: "},
      {"half a line on JSON-RPC TCP", [&] { return RawClient::tcp(json_port); },
       R"({"jsonrpc":"2.0",)", "kelvarn_api::jsonrpc::server", "connection error: "},
      {"an HTTP body that stops", [&] { return RawClient::tcp(json_port); },
       "POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"jsonrpc\"", "kelvarn_api::jsonrpc::server",
       "connection error: "},
      {"half a line on the Unix socket, after a whole one",
       [&] { return RawClient::unix_socket(uds_path_); },
       std::string(kRequest) + "\n" + R"({"jsonrpc":)", "kelvarn_api::jsonrpc::uds",
       "UDS connection error: "},
      {"silent binary-RPC TCP client", [&] { return RawClient::tcp(binrpc_port); }, "",
       "kelvarn_api::binrpc::channel", "Requests stream errored out"},
      {"half a frame on binary-RPC TCP", [&] { return RawClient::tcp(binrpc_port); },
       frame_header(100) + "{\"Request\"", "kelvarn_api::binrpc::channel",
       "Requests stream errored out"},
      {"half a frame on the binary-RPC Unix socket",
       [&] { return RawClient::unix_socket(binrpc_path_); }, frame_header(100) + "{",
       "kelvarn_api::binrpc::channel", "Requests stream errored out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core::LogCapture logs;
    RawClient client = c.connect();
    ASSERT_TRUE(client.send(c.sent));
    const auto started = std::chrono::steady_clock::now();
    // Whatever was answered, the connection ends soon after the limit.
    const RawClient::Received rest = client.read(10s);
    EXPECT_EQ(rest.end, RawClient::End::Closed) << rest.bytes;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    EXPECT_TRUE(testing::wait_until([&] {
      return logs.contains(Level::warn, c.target, c.warning);
    })) << c.warning;
  }
  EXPECT_TRUE(logs_.contains(Level::debug, "kelvarn_api::binrpc::channel", line_stalled));
}

TEST_F(MessageTimeout, AnHttpHeaderBlockMustComeWholeInTimeHoweverItTrickles) {
  RawClient client = RawClient::tcp(listeners_.jsonrpc_port());
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\n"));
  // One header line well within the limit each time, for three limits long.
  bool closed = false;
  for (int k = 0; k < 30 && !closed; ++k) {
    std::this_thread::sleep_for(kLimit / 10);
    closed = !client.send("X-Slow: 1\r\n") || client.read(1ms).end == RawClient::End::Closed;
  }
  EXPECT_TRUE(closed || client.read(30s).end == RawClient::End::Closed);
  EXPECT_TRUE(testing::wait_until([&] {
    return logs_.contains(Level::warn, "kelvarn_api::jsonrpc::server",
                          "connection error: message not completed within the time limit");
  }));
}

// On TCP the first request's header block counts from the connection's start:
// a request line sent late leaves its headers only what remains of the limit.
TEST_F(MessageTimeout, ATcpConnectionsFirstHttpHeaderBlockEndsWithinTheFirstMessageLimit) {
  RawClient client = RawClient::tcp(listeners_.jsonrpc_port());
  std::this_thread::sleep_for(kLimit * 9 / 10);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nX-Slow: 1\r\n"));
  // With its own full limit the block would end a whole limit after it
  // began, however late the service is; with what remained of the first
  // limit, sooner.
  EXPECT_EQ(client.read(30s).end, RawClient::End::Closed);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, kLimit);
  EXPECT_TRUE(testing::wait_until([&] {
    return logs_.contains(Level::warn, "kelvarn_api::jsonrpc::server",
                          "connection error: message not completed within the time limit");
  }));
}

TEST_F(MessageTimeout, ConnectionsIdleBetweenMessagesAreKept) {
  RawClient json = RawClient::tcp(listeners_.jsonrpc_port());
  RawClient uds = RawClient::unix_socket(uds_path_);
  for (RawClient* client : {&json, &uds}) {
    ASSERT_TRUE(client->send(std::string(kRequest) + "\n"));
    EXPECT_FALSE(client->read_line().empty());
  }
  std::this_thread::sleep_for(kLimit * 3);
  for (RawClient* client : {&json, &uds}) {
    ASSERT_TRUE(client->send(std::string(kRequest) + "\n"));
    EXPECT_NE(client->read_line().find("spine_ids"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelvarn::api
