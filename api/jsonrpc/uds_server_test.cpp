// The JSON-RPC Unix-socket listener, through real sockets: socat for
// newline-delimited JSON, raw clients for routing (preamble, first byte, KLAR
// hello), the KLAR handshakes against the stand-in security provider, the
// protocol negotiation, permits, the routing time-out, stale socket files and
// stopping. A real ledger answers behind it.

#include "api/jsonrpc/uds_server.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/crypto/base64.hpp"
#include "core/crypto/crypto.hpp"
#include "core/json/nlohmann.hpp"
#include "core/log.hpp"
#include "testing/peers/security_provider.hpp"
#include "testing/support/jsonrpc_server.hpp"
#include "testing/support/logs.hpp"

namespace kelvarn::api {
namespace {

using testing::count_lines;
using testing::RawClient;
using testing::TempDir;
using testing::wait_until;
using namespace std::chrono_literals;
using Level = core::LogLevel;

constexpr std::string_view kUds = "kelvarn_api::jsonrpc::uds";
constexpr std::string_view kNegotiation = "kelvarn_api::protocol_negotiation";
const std::string kRequest = R"({"jsonrpc":"2.0","method":"no.such","id":7})"
                             "\n";
const std::string kReply =
    R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found: no.such"},"id":7})"
    "\n";
const std::string kParseError =
    R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error: invalid JSON"},"id":null})"
    "\n";

class UdsServer : public testing::JsonRpcServerTest {
 protected:
  void SetUp() override { core::set_level_for("kelvarn_api", Level::trace); }

  void start(UdsServerSettings settings = {}) { start_uds(std::move(settings)); }

  // Sends `bytes`, ends the sending direction and reads until the server closes.
  std::string exchange(std::string_view bytes) {
    RawClient c = connect();
    EXPECT_TRUE(c.connected());
    c.send(bytes);
    c.shutdown_write();
    const auto got = c.read(5s);
    EXPECT_NE(got.end, RawClient::End::TimedOut) << bytes;
    return got.bytes;
  }

  std::size_t accepted() const {
    return count_lines(logs_, Level::debug, kUds, "JSON-RPC UDS connection accepted");
  }
};

TEST_F(UdsServer, NewlineDelimitedJsonOverSocat) {
  start();
  EXPECT_TRUE(logs_.contains(
      Level::info, kUds,
      fmt::format("Kelvarn JSON-RPC UDS server listening on {} (KLAR off, max_conns=256)", path_)));
  const std::string input =
      R"({"jsonrpc":"2.0","method":"spine.create","params":{"name":"n","owner":"did:test:a"},"id":1})"
      "\n\n"
      R"({"jsonrpc":"2.0","method":"spine.list","id":2})"
      "\n";
  const auto result =
      testing::run_process({"socat", "-t", "5", "-", "UNIX-CONNECT:" + path_}, input);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::size_t nl = result.out.find('\n');
  ASSERT_NE(nl, std::string::npos) << result.out;
  const auto created = nlohmann::json::parse(result.out.substr(0, nl));
  const auto listed = nlohmann::json::parse(result.out.substr(nl + 1));
  EXPECT_EQ(listed["result"]["spine_ids"], nlohmann::json::array({created["result"]["spine_id"]}));
  EXPECT_TRUE(result.out.ends_with("}\n"));
}

TEST_F(UdsServer, RoutingOnTheFirstBytes) {
  start();
  struct Case {
    std::string name;
    std::string bytes;
    std::string reply;
    Level level;
    std::string_view target;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"preamble, then JSON", "\xEC\x01" + kRequest, kReply, Level::trace, kUds,
       "genetics signal consumed signal=0xEC version=1"},
      {"preamble, then negotiation", "\xED\x05PROTOCOLS: jsonrpc\n" + kRequest,
       "PROTOCOL: jsonrpc\n" + kReply, Level::info, kNegotiation,
       "G65 protocol negotiated selected=jsonrpc client=[jsonrpc]"},
      {"only one preamble", "\xEE\x01\xEE{}\n", "", Level::debug, kUds,
       "UDS connection starts with non-JSON byte and no KLAR config; closing"},
      {"other first byte", "x" + kRequest, "", Level::debug, kUds,
       "UDS connection starts with non-JSON byte and no KLAR config; closing"},
      {"KLAR hello", "{\"protocol\":\"klar\",\"version\":1}\n", "", Level::warn, kUds,
       "KLAR NDJSON handshake requested but no provider available; set KLAR_PROVIDER_SOCKET or "
       "SYLVARCH_FAMILY_ID"},
      // A request is served even when its values name both words.
      {"request naming protocol and klar",
       R"({"jsonrpc":"2.0","method":"no.such","params":{"protocol":"klar"},"id":7})"
       "\n",
       kReply, Level::debug, kUds, "JSON-RPC UDS connection accepted"},
      {"hello-like text that is no JSON", "{\"protocol\" \"klar\"\n", kParseError, Level::debug,
       kUds, "JSON-RPC UDS connection accepted"},
      {"JSON without a line feed", kRequest.substr(0, kRequest.size() - 1), kReply, Level::debug,
       kUds, "JSON-RPC UDS connection accepted"},
      {"HTTP straight away", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "", Level::debug,
       kUds, "G65 fallback: non-JSON byte, no KLAR; closing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(c.bytes), c.reply) << c.name;
    EXPECT_TRUE(wait_until([&] { return logs_.contains(c.level, c.target, c.log); })) << c.name;
  }

  // A lone signal byte, or none at all, closes quietly.
  const std::size_t traces = count_lines(logs_, Level::trace, kUds, "genetics signal consumed");
  EXPECT_EQ(exchange("\xEC"), "");
  EXPECT_EQ(exchange(""), "");
  EXPECT_EQ(count_lines(logs_, Level::trace, kUds, "genetics signal consumed"), traces);
  EXPECT_EQ(count_lines(logs_, Level::warn, kUds, "UDS connection error"), 0u);
}

TEST_F(UdsServer, ProtocolNegotiation) {
  start();
  const std::string http_body = R"({"jsonrpc":"2.0","method":"no.such","id":7})";
  const std::string http_reply = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      kReply.size() - 1, kReply.substr(0, kReply.size() - 1));
  struct Case {
    std::string bytes;
    std::string reply;
    std::string log;  // INFO line of the negotiation, when there is one
  };
  const std::vector<Case> cases = {
      // A server without a binary-RPC channel: an offer naming it falls back to JSON-RPC.
      {"PROTOCOLS: binrpc, jsonrpc\n" + kRequest, "PROTOCOL: jsonrpc\n" + kReply,
       "selected=jsonrpc client=[binrpc, jsonrpc]"},
      {"PROTOCOLS:JSONRPC,binrpc\n" + kRequest, "PROTOCOL: jsonrpc\n" + kReply,
       "selected=jsonrpc client=[jsonrpc, binrpc]"},
      {"PROTOCOLS:\n", "PROTOCOL: jsonrpc\n", "selected=jsonrpc client=[]"},
      {"PROTOCOLS: grpc, ,x  \r\n" + kRequest, "PROTOCOL: jsonrpc\n" + kReply,
       "selected=jsonrpc client=[]"},
      // The end of the stream completes the line.
      {"PROTOCOLS: jsonrpc", "PROTOCOL: jsonrpc\n", "selected=jsonrpc client=[jsonrpc]"},
      // HTTP after the negotiation; a later PROTOCOLS line is an ordinary payload.
      {fmt::format("PROTOCOLS: jsonrpc\nPOST / HTTP/1.1\r\nContent-Length: {}\r\n"
                   "Connection: close\r\n\r\n{}",
                   http_body.size(), http_body),
       "PROTOCOL: jsonrpc\n" + http_reply, ""},
      {"PROTOCOLS: jsonrpc\nPROTOCOLS: binrpc\n", "PROTOCOL: jsonrpc\n" + kParseError, ""},
      // Not negotiation lines: closed without a reply (lower case is not even
      // routed to the negotiation).
      {"protocols: jsonrpc\n" + kRequest, "", ""},
      {std::string(300, 'P'), "", ""},
      {"PROTOCOLS: \xFF\n", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(c.bytes), c.reply) << c.bytes;
    if (!c.log.empty()) {
      EXPECT_TRUE(logs_.contains(Level::info, kNegotiation, "G65 protocol negotiated " + c.log))
          << c.bytes;
    }
  }
  EXPECT_EQ(count_lines(logs_, Level::debug, kUds, "G65: not a negotiation line"), 2u);
  EXPECT_EQ(count_lines(logs_, Level::debug, kUds, "G65 fallback: non-JSON byte, no KLAR"), 2u);
  EXPECT_TRUE(logs_.contains(Level::debug, kUds, "G65: JSON-RPC explicitly negotiated"));
}

TEST_F(UdsServer, NegotiatedBinaryRpcGetsTheRestOfTheStream) {
  UdsServerSettings settings;
  settings.binrpc = [](ByteStream& stream, const FrontEnd&) -> asio::awaitable<IoResult<void>> {
    std::string received;
    char buf[256];
    for (;;) {
      auto n = co_await stream.read_some(asio::buffer(buf));
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) break;
      received.append(buf, *n);
    }
    const std::string echo = "BIN:" + received;
    co_return co_await stream.write_all(echo);
  };
  start(std::move(settings));
  EXPECT_EQ(exchange("PROTOCOLS: jsonrpc, binrpc\n" + kRequest), "PROTOCOL: jsonrpc\n" + kReply);
  EXPECT_EQ(exchange("PROTOCOLS: binrpc, jsonrpc\n\x01\x02 frames"),
            "PROTOCOL: binrpc\nBIN:\x01\x02 frames");
  EXPECT_TRUE(
      logs_.contains(Level::info, kUds, "G65: serving binary RPC on negotiated UDS connection"));
}

TEST_F(UdsServer, ConnectionsBeyondThePermitsWait) {
  start();
  std::vector<RawClient> holders;
  for (int i = 0; i < 256; ++i) holders.push_back(connect());  // silent: each holds a permit
  ASSERT_TRUE(wait_until([&] { return accepted() == 256; }));

  RawClient waiting = connect();
  ASSERT_TRUE(waiting.send(kRequest));
  EXPECT_TRUE(wait_until([&] { return accepted() == 257; }));
  const auto early = waiting.read(300ms);
  EXPECT_EQ(early.end, RawClient::End::TimedOut);
  EXPECT_EQ(early.bytes, "");

  holders.front().close();
  EXPECT_EQ(waiting.read_line(), kReply);
}

TEST_F(UdsServer, ConnectionsBeyondTheWaitingRoomAreClosedAtAccept) {
  UdsServerSettings settings;
  settings.max_connections = 2;
  settings.max_waiting = 1;
  start(std::move(settings));
  std::vector<RawClient> holders;
  for (int i = 0; i < 3; ++i) holders.push_back(connect());  // two served, one waiting
  ASSERT_TRUE(wait_until([&] { return accepted() == 3; }));

  RawClient beyond = connect();
  const auto refused = beyond.read(5s);
  EXPECT_EQ(refused.bytes, "");
  EXPECT_EQ(refused.end, RawClient::End::Closed);
  EXPECT_TRUE(wait_until([&] {
    return logs_.contains(Level::warn, kUds,
                          "connection limit of 2 served and 1 waiting reached; closing UDS "
                          "connection");
  }));

  // Once one has gone, the room has a place again: the waiting one is served
  // and a new one may wait.
  holders.front().close();
  ASSERT_TRUE(holders.back().send(kRequest));
  EXPECT_EQ(holders.back().read_line(), kReply);
}

TEST_F(UdsServer, RoutingTimeOutStartsWithThePermit) {
  UdsServerSettings settings;
  settings.max_connections = 1;
  settings.routing_timeout = 500ms;
  start(std::move(settings));

  RawClient silent = connect();
  ASSERT_TRUE(wait_until([&] { return accepted() == 1; }));
  // Waits for the permit, not for the time-out: it has sent its request.
  RawClient queued = connect();
  ASSERT_TRUE(queued.send(kRequest));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.read(30s).end, RawClient::End::Closed);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
  // Every close for a time limit warns.
  EXPECT_TRUE(wait_until([&] {
    return logs_.contains(Level::warn, kUds,
                          "UDS connection sent nothing routable within 500 ms; closing");
  }));
  silent.close();  // seen the end: closing ends the drain that holds the permit

  // The queued client has waited longer than the time-out in all.
  EXPECT_EQ(queued.read_line(), kReply);
  // Once routed, an idle connection is not closed.
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(queued.send(kRequest));
  EXPECT_EQ(queued.read_line(), kReply);
  queued.close();

  // A negotiation line that never ends is cut off too.
  RawClient stalled = connect();
  stalled.send("PROTOCOLS: json");
  const auto got = stalled.read(5s);
  EXPECT_EQ(got.bytes, "");
  EXPECT_EQ(got.end, RawClient::End::Closed);
  EXPECT_TRUE(logs_.contains(Level::warn, kUds,
                             "G65: no negotiation line before the routing time-out; closing"));
}

// A crowd that connects and sends nothing holds neither the permits nor the
// waiting room past the routing time-out: a client that comes later is
// served as soon as it has passed.
TEST_F(UdsServer, SilentConnectionsLeaveTheWaitingRoomAfterTheRoutingTimeOut) {
  UdsServerSettings settings;
  settings.max_connections = 2;
  settings.max_waiting = 4;
  settings.routing_timeout = 2s;
  start(std::move(settings));
  std::vector<RawClient> silent;
  for (int i = 0; i < 6; ++i) silent.push_back(connect());
  ASSERT_TRUE(wait_until([&] { return accepted() == 6; }));
  // The two holding permits go at the time-out, and the four waiting with
  // them, instead of a time-out after their turn comes: well within another
  // time-out of the first.
  EXPECT_EQ(silent.front().read(30s).end, RawClient::End::Closed);
  const auto until = std::chrono::steady_clock::now() + 1s;
  for (RawClient& client : silent) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    EXPECT_EQ(client.read(std::max(left, 0ms)).end, RawClient::End::Closed);
  }
  for (RawClient& client : silent) client.close();

  RawClient later = connect();
  ASSERT_TRUE(later.send(kRequest));
  EXPECT_EQ(later.read_line(), kReply);
}

TEST_F(UdsServer, ClosingOnBadInputDeliversWhatWasWritten) {
  start();
  // Closing a Unix socket with input unread ends the peer's stream with a
  // reset instead of its end. More input follows than the reader's buffer
  // takes in, so some stays unread.
  const std::string id(200'000, 'i');
  const std::string request =
      fmt::format(R"({{"jsonrpc":"2.0","method":"no.such","id":"{}"}})", id) + "\n";
  const std::string reply =
      fmt::format(
          R"({{"jsonrpc":"2.0","error":{{"code":-32601,"message":"method not found: no.such"}},"id":"{}"}})",
          id) +
      "\n";
  std::string more;
  for (int i = 0; i < 2000; ++i) more += kRequest;
  for (int attempt = 0; attempt < 10; ++attempt) {
    RawClient client = connect();
    ASSERT_TRUE(client.send(request + "{\"a\":\"\xC0\xAF\"}\n" + more));
    client.shutdown_write();
    const auto got = client.read(10s);
    ASSERT_EQ(got.end, RawClient::End::Closed) << "attempt " << attempt;
    ASSERT_TRUE(got.bytes == reply) << "attempt " << attempt << ": " << got.bytes.size();
  }
}

TEST_F(UdsServer, ClientThatKeepsSendingAfterAnErrorGivesItsPermitBack) {
  UdsServerSettings settings;
  settings.max_connections = 1;
  start(std::move(settings));
  RawClient streaming = connect();
  ASSERT_TRUE(streaming.send("{\"a\":\"\xC0\xAF\"}\n"));
  std::future<bool> cut_off =
      std::async(std::launch::async, [&] { return testing::keep_sending_until_closed(streaming); });
  // The next client gets the only permit while the first is still sending.
  RawClient next = connect();
  ASSERT_TRUE(next.send(kRequest));
  EXPECT_EQ(next.read_line(30s), kReply);
  EXPECT_TRUE(cut_off.get());
}

TEST_F(UdsServer, AcceptErrorsPauseTheLoop) {
  start();
  RawClient client = RawClient::open(AF_UNIX);
  const auto errors = [&] {
    return count_lines(logs_, Level::warn, kUds, "UDS accept error: Too many open files");
  };
  {
    testing::DescriptorStarvation starved;
    const auto began = std::chrono::steady_clock::now();
    client.connect_unix(path_);  // queued until the server can accept it
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(wait_until([&] { return errors() >= 3; }));
    // One attempt per 100 ms, not a busy loop.
    const std::size_t seen = errors();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LE(seen, static_cast<std::size_t>(took / 100ms) + 2) << took / 1ms << " ms";
  }
  client.send(kRequest);
  EXPECT_EQ(client.read_line(), kReply);
}

TEST_F(UdsServer, SocketPathPreparation) {
  struct Case {
    std::string name;
    std::function<std::string(const TempDir&)> prepare;  // gives the socket path
    std::string error;                                   // empty: the start succeeds
  };
  const std::vector<Case> cases = {
      {"regular file is kept",
       [](const TempDir& d) {
         std::ofstream(d.file("s")) << "keep me";
         return d.file("s");
       },
       "bind failed: cannot remove stale socket"},
      {"directory is kept",
       [](const TempDir& d) {
         std::filesystem::create_directory(d.file("s"));
         return d.file("s");
       },
       "bind failed: cannot remove stale socket"},
      {"link is not followed",
       [](const TempDir& d) {
         std::ofstream(d.file("target")) << "keep me";
         std::filesystem::create_symlink(d.file("target"), d.file("s"));
         return d.file("s");
       },
       "bind failed: cannot remove stale socket"},
      {"stale socket is replaced",
       [](const TempDir& d) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         const std::string p = d.file("s");
         std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
         ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
         ::close(fd);  // leaves the file behind
         return p;
       },
       ""},
      {"missing directories are created", [](const TempDir& d) { return d.file("a/b/s"); }, ""},
      {"path too long", [](const TempDir& d) { return d.file(std::string(120, 's')); },
       "bind failed: UDS bind at "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = c.prepare(dir);
    struct stat before {};
    ::lstat(path.c_str(), &before);
    auto started = runtime_.run(start_jsonrpc_uds_server(path, service_, AuthMode::Permissive, {}));
    if (c.error.empty()) {
      ASSERT_TRUE(started) << c.name << ": " << started.error().to_string();
      RawClient client = RawClient::unix_socket(path);
      client.send(kRequest);
      EXPECT_EQ(client.read_line(), kReply) << c.name;
    } else {
      ASSERT_FALSE(started) << c.name;
      EXPECT_TRUE(started.error().to_string().starts_with(c.error))
          << c.name << ": " << started.error().to_string();
      struct stat after {};
      if (c.name != "path too long") {
        ASSERT_EQ(::lstat(path.c_str(), &after), 0) << c.name;
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
      }
    }
  }
  EXPECT_EQ(count_lines(logs_, Level::debug, kUds, "Removed stale socket at "), 1u);
}

TEST_F(UdsServer, StopKeepsTheFileUntilTheHandleIsDropped) {
  start();
  RawClient open = connect();
  open.send(kRequest);
  EXPECT_EQ(open.read_line(), kReply);

  uds_server_->stop();
  EXPECT_TRUE(runtime_.run(uds_server_->wait_done()));
  EXPECT_TRUE(logs_.contains(Level::info, kUds, "JSON-RPC UDS server shutting down"));
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_FALSE(connect().connected());

  open.send(kRequest);
  EXPECT_EQ(open.read_line(), kReply);

  uds_server_.reset();
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// ------------------------------------------------------------------ KLAR

constexpr std::string_view kSeed = "family seed";
const std::string kClientPub = core::crypto::base64_encode(std::string(32, 'c'));

std::string be32_frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         std::string(body);
}

// The challenge response of a client that knows `seed`.
std::string challenge_response(std::string_view server_hello, std::string_view seed) {
  const auto hello = nlohmann::json::parse(server_hello);
  const auto challenge = core::crypto::base64_decode(hello["challenge"].get<std::string>());
  EXPECT_TRUE(challenge);
  const auto mac = core::crypto::hmac_sha256(
      {reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()}, *challenge);
  return nlohmann::json{{"response", core::crypto::base64_encode(mac)},
                        {"preferred_cipher", "chacha20-poly1305"}}
      .dump();
}

// One frame's body, read whole (the service sends nothing else meanwhile).
std::string read_frame_body(RawClient& client) {
  std::string got = client.read(5s, 4).bytes;
  if (got.size() < 4) return {};
  std::size_t n = 0;
  for (unsigned char c : got.substr(0, 4)) n = (n << 8) | c;
  if (got.size() < 4 + n) got += client.read(5s, 4 + n - got.size()).bytes;
  return got.substr(4);
}

class UdsKlar : public UdsServer {
 protected:
  // With `configured`, KLAR provider settings name the stand-in; without,
  // only the environment does.
  void start_klar(bool configured, std::chrono::milliseconds routing_timeout = 30s) {
    UdsServerSettings settings;
    settings.routing_timeout = routing_timeout;
    if (configured) settings.klar = core::klar::KlarProviderConfig{provider_path_, "fam"};
    settings.klar_env.family_seed = [] { return std::optional<std::string>(kSeed); };
    settings.klar_env.resolve_provider_socket = [this] {
      return std::optional<std::filesystem::path>(provider_path_);
    };
    start(std::move(settings));
  }

  // A newline-delimited handshake with `seed`; the last line the service sent.
  std::string ndjson_handshake(RawClient& client, std::string_view seed = kSeed) {
    client.send(R"({"protocol":"klar","version":1,"client_ephemeral_pub":")" + kClientPub +
                "\"}\n");
    const std::string server_hello = client.read_line();
    EXPECT_TRUE(server_hello.ends_with("}\n")) << server_hello;
    client.send(challenge_response(server_hello, seed) + "\n");
    return client.read_line();
  }

  std::string provider_path_ = dir_.file("provider.sock");
  kelvarn::testing::peers::SecurityProvider provider_{provider_path_, std::string(kSeed)};
};

TEST_F(UdsKlar, NewlineDelimitedHandshakeThenThePostHandshakeLoop) {
  start_klar(true);
  EXPECT_TRUE(logs_.contains(
      Level::info, kUds,
      fmt::format("Kelvarn JSON-RPC UDS server listening on {} (KLAR required", path_)));
  RawClient client = connect();
  const auto complete = nlohmann::json::parse(ndjson_handshake(client));
  const std::string session = complete["session_id"];
  EXPECT_EQ(complete["status"], "ok");
  EXPECT_EQ(complete["cipher"], "chacha20-poly1305");
  EXPECT_TRUE(wait_until([&] {
    return logs_.contains(
        Level::debug, kUds,
        "KLAR NDJSON authenticated: session=" + session + ", cipher=chacha20-poly1305");
  }));
  // The stand-in's key is published while the connection lasts.
  client.send(kRequest);
  EXPECT_EQ(client.read_line(), kReply);
  EXPECT_TRUE(service_.has_klar_session(session));
  client.close();
  EXPECT_TRUE(wait_until([&] { return !service_.has_klar_session(session); }));
}

TEST_F(UdsKlar, FramedHandshakeNeedsTheSettings) {
  start_klar(true);
  RawClient client = connect();
  client.send(be32_frame(R"({"version":1,"client_ephemeral_pub":")" + kClientPub + "\"}"));
  const std::string server_hello = read_frame_body(client);
  client.send(be32_frame(challenge_response(server_hello, kSeed)));
  const auto complete = nlohmann::json::parse(read_frame_body(client));
  EXPECT_EQ(complete["status"], "ok");
  EXPECT_TRUE(wait_until([&] {
    return logs_.contains(
        Level::debug, kUds,
        "KLAR authenticated: session=" + complete["session_id"].get<std::string>() +
            ", cipher=chacha20-poly1305");
  }));
  client.send(kRequest);
  EXPECT_EQ(client.read_line(), kReply);

  // A member of another family is refused.
  RawClient stranger = connect();
  stranger.send(be32_frame(R"({"version":1,"client_ephemeral_pub":")" + kClientPub + "\"}"));
  stranger.send(be32_frame(challenge_response(read_frame_body(stranger), "other seed")));
  EXPECT_EQ(read_frame_body(stranger),
            R"({"error":"handshake_failed","reason":"family_verification"})");
  EXPECT_EQ(stranger.read(5s).end, RawClient::End::Closed);
  EXPECT_TRUE(logs_.contains(Level::warn, kUds,
                             "KLAR handshake failed, refusing connection: ipc error (read): KLAR "
                             "handshake failed: family verification"));

  // A plain request line is still served, with a warning.
  EXPECT_EQ(exchange(kRequest), kReply);
  EXPECT_TRUE(logs_.contains(Level::warn, kUds,
                             "Plain JSON-RPC connection while KLAR is configured \u2014 client "
                             "should send KLAR handshake for protected operations"));
  EXPECT_EQ(count_lines(logs_, Level::warn, kUds, "UDS connection error"), 0u);
}

TEST_F(UdsKlar, WithoutSettingsOnlyTheNewlineDelimitedHelloIsAnswered) {
  start_klar(false);
  EXPECT_TRUE(
      logs_.contains(Level::info, kUds,
                     fmt::format("Kelvarn JSON-RPC UDS server listening on {} (KLAR off", path_)));
  // The provider resolved from the environment at the time of the hello.
  RawClient client = connect();
  EXPECT_EQ(nlohmann::json::parse(ndjson_handshake(client))["status"], "ok");
  // A refused handshake closes the connection after the refusal.
  RawClient stranger = connect();
  EXPECT_EQ(ndjson_handshake(stranger, "other seed"),
            R"({"error":"handshake_failed","reason":"family_verification"})"
            "\n");
  EXPECT_EQ(stranger.read(5s).end, RawClient::End::Closed);
  EXPECT_TRUE(logs_.contains(Level::warn, kUds,
                             "KLAR NDJSON handshake failed: ipc error (read): KLAR NDJSON "
                             "handshake failed: family verification"));
  // No framed handshake, and no warning on a plain line.
  EXPECT_EQ(exchange(be32_frame(R"({"version":1,"client_ephemeral_pub":"x"})")), "");
  EXPECT_EQ(exchange(kRequest), kReply);
  EXPECT_EQ(count_lines(logs_, Level::warn, kUds, "Plain JSON-RPC connection"), 0u);
}

TEST_F(UdsKlar, TheHandshakeButNotTheLoopAfterItIsTimed) {
  start_klar(true, 2s);
  RawClient stalled = connect();
  stalled.send(R"({"protocol":"klar","version":1,"client_ephemeral_pub":"x"})"
               "\n");
  EXPECT_NE(stalled.read_line(), "");  // the server hello; no answer follows
  EXPECT_EQ(stalled.read(5s).end, RawClient::End::Closed);
  EXPECT_EQ(count_lines(logs_, Level::warn, kUds,
                        "KLAR NDJSON handshake failed: not completed within 2000 ms"),
            1u);

  // A provider that never answers is given up at the same time.
  provider_.stop();
  kelvarn::testing::peers::SecurityProviderOptions silent;
  silent.behaviour = kelvarn::testing::peers::Behaviour::silent;
  std::optional<kelvarn::testing::peers::SecurityProvider> mute;
  mute.emplace(provider_path_, std::string(kSeed), silent);
  RawClient waiting = connect();
  waiting.send(R"({"protocol":"klar","version":1,"client_ephemeral_pub":"x"})"
               "\n");
  EXPECT_EQ(waiting.read(5s).end, RawClient::End::Closed);
  EXPECT_EQ(count_lines(logs_, Level::warn, kUds,
                        "KLAR NDJSON handshake failed: not completed within 2000 ms"),
            2u);
  mute.reset();
  kelvarn::testing::peers::SecurityProvider provider(provider_path_, std::string(kSeed));

  RawClient client = connect();
  EXPECT_EQ(nlohmann::json::parse(ndjson_handshake(client))["status"], "ok");
  std::this_thread::sleep_for(2500ms);
  client.send(kRequest);
  EXPECT_EQ(client.read_line(), kReply);
}

}  // namespace
}  // namespace kelvarn::api
