// Stopping the real binary with SIGTERM while work is in flight: requests
// parked behind a silent signing provider, on the service lock, on an
// execution place or a connection permit, a KLAR handshake waiting on a silent
// security provider, and a client that stopped reading a large answer. Each
// time the process must end by itself, soon, with status 0 and nothing
// reported by the sanitizers, and no client may see a half-written answer.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json/nlohmann.hpp"
#include "tests/binrpc_client.hpp"
#include "tests/process.hpp"
#include "tests/service_fixture.hpp"

namespace kelvarn::e2e {
namespace {

using binrpc::ojson;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Loose: the service is meant to stop within a few seconds.
constexpr auto kExitLimit = 20s;
constexpr auto kPeerLimit = 10s;
// Time for sent work to reach the place where it waits.
constexpr auto kParkTime = 1s;
constexpr std::string_view kSeed = "shutdown family seed";

// A client connection on a plain socket. Sends are written whole; what the
// service sent can be read up to the end of the stream, which a reset also
// ends (the service may close a connection whose input it did not read).
class Stream {
 public:
  explicit Stream(int fd = -1) : fd_(fd) {}
  Stream(Stream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Stream& operator=(Stream&&) = delete;
  ~Stream() {
    if (fd_ >= 0) ::close(fd_);
  }

  static Stream unix_socket(const std::string& path) {
    return Stream(binrpc::Client::unix_socket(path).release());
  }

  // To 127.0.0.1:port with the given receive buffer. A refused connect is
  // tried again: the TCP listeners may come up just after the start-up
  // summary.
  static Stream tcp(std::uint16_t port, int receive_buffer) {
    return Stream(binrpc::connect_retrying(
                      [&] { return binrpc::Client::tcp(port, {}, receive_buffer); }, kServiceLimit)
                      .release());
  }

  bool connected() const { return fd_ >= 0; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // Everything received until the end of the stream, or until `limit`.
  std::string read_to_end(milliseconds limit) { return read(limit, false); }
  // One answer line, when nothing else is pending.
  std::string read_line(milliseconds limit) { return read(limit, true); }

 private:
  std::string read(milliseconds limit, bool one_line) {
    const auto deadline = Clock::now() + limit;
    std::string got;
    while (!one_line || got.empty() || got.back() != '\n') {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        ADD_FAILURE() << "nothing more within the limit; so far " << binrpc::describe_bytes(got);
        break;
      }
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }

  int fd_ = -1;
};

// A binary-RPC client on 127.0.0.1:port, tried again while refused.
binrpc::Client binrpc_tcp(std::uint16_t port) {
  return binrpc::connect_retrying([&] { return binrpc::Client::tcp(port); }, kServiceLimit);
}

std::string request_line(std::string_view method, const json& params, int id = 1) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
}

json note(std::string_view text) {
  return {{"MetadataUpdate", {{"field", "note"}, {"value", text}}}};
}

// Where the first report of AddressSanitizer, LeakSanitizer or
// UndefinedBehaviorSanitizer starts in `output`, if there is one.
std::size_t sanitizer_report(const std::string& output) {
  std::size_t first = std::string::npos;
  for (const std::string_view mark :
       {"ERROR: LeakSanitizer", "AddressSanitizer", "runtime error:"}) {
    first = std::min(first, output.find(mark));
  }
  return first;
}

// Sends SIGTERM and expects the process to end by itself within the limit,
// with status 0 and no sanitizer report in its output. False when it did not
// end.
bool expect_clean_exit(BackgroundProcess& service) {
  const auto sent = Clock::now();
  const std::optional<int> status = service.stop(SIGTERM, kExitLimit);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - sent);
  const std::string output = service.out() + service.err();
  const std::size_t report = sanitizer_report(output);
  // From the report's first line on, or the end of the output.
  std::size_t shown = output.size() - std::min<std::size_t>(output.size(), 2000);
  std::string summary;
  if (report != std::string::npos) {
    const std::size_t line = output.rfind('\n', report);
    shown = line == std::string::npos ? 0 : line + 1;
    if (const std::size_t at = output.find("SUMMARY: ", report); at != std::string::npos) {
      summary = "\n...\n" + output.substr(at, output.find('\n', at) - at);
    }
  }
  if (!status) {
    ADD_FAILURE() << "still running " << kExitLimit.count() << " s after SIGTERM\n"
                  << output.substr(shown, 4000);
    return false;
  }
  EXPECT_TRUE(*status == 0 && report == std::string::npos)
      << "exit status " << *status << " after " << took.count() << " ms\n"
      << output.substr(shown, 4000) << summary;
  return true;
}

// A stand-in provider that reads requests and never answers.
struct SilentPeer {
  SilentPeer(const char* binary, const std::string& socket) {
    process = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{binary, "--socket", socket, "--seed", std::string(kSeed), "--mode",
                                 "silent"},
        Environment{});
    ready = process->wait_for_output("ready", kPeerLimit);
  }
  ~SilentPeer() { process->stop(SIGTERM, kPeerLimit); }
  std::unique_ptr<BackgroundProcess> process;
  bool ready = false;
};

enum Peers : unsigned { kNoPeers = 0, kSilentSigner = 1, kSilentSecurity = 2 };

// The service, started by each test with the silent peers it asks for; the
// client connections stay open until the process has ended.
class Shutdown : public RunningService {
 public:
  void start(unsigned peers, std::vector<std::string> args = {}) {
    std::string pattern = testing::TempDir() + "kelvarn-shutdown-peers-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    peers_dir_ = pattern;
    if (peers & kSilentSigner) {
      const std::string socket = (peers_dir_ / "signer.sock").string();
      signer_ = std::make_unique<SilentPeer>(KELVARN_SIGNING_PROVIDER, socket);
      ASSERT_TRUE(signer_->ready) << signer_->process->err();
      extra_env_["SPIREX_SIGNER_SOCKET"] = socket;
    }
    if (peers & kSilentSecurity) {
      const std::string socket = (peers_dir_ / "security.sock").string();
      security_ = std::make_unique<SilentPeer>(KELVARN_SECURITY_PROVIDER, socket);
      ASSERT_TRUE(security_->ready) << security_->process->err();
      extra_env_["SYLVARCH_FAMILY_ID"] = "alpha";
      extra_env_["KLAR_PROVIDER_SOCKET"] = socket;
      extra_env_["FAMILY_SEED"] = std::string(kSeed);
    }
    extra_args_ = std::move(args);
    RunningService::SetUp();
  }

  // A new JSON-RPC Unix-socket connection, checked after the exit.
  Stream& jsonrpc() { return open(lines_, Stream::unix_socket(socket_)); }
  // A new connection to the binary-RPC Unix socket.
  Stream& binrpc() { return open(frames_, Stream::unix_socket(binrpc_socket_)); }

  std::string create_spine(std::string_view owner) {
    LineClient client(socket_);
    const json created = client.call("spine.create", {{"owner", owner}, {"name", "in flight"}});
    EXPECT_TRUE(created.contains("result")) << created.dump();
    return created.contains("result") ? created["result"].value("spine_id", "") : "";
  }

  // An append that waits on the silent signer, on a connection of its own.
  void append_on_new_connection(const std::string& spine, int k) {
    jsonrpc().send(request_line("entry.append",
                                {{"spine_id", spine}, {"entry_type", note(fmt::format("{}", k))}}));
  }

  // What every JSON-RPC connection received: whole lines of JSON only, and
  // no answer that only the provider's own time-out gives (the exit must
  // not wait for it).
  void expect_whole_answers() {
    for (const auto& s : lines_) {
      const std::string got = s->read_to_end(kExitLimit);
      if (got.empty()) continue;
      EXPECT_EQ(got.back(), '\n') << "half line: " << binrpc::describe_bytes(got);
      for (std::size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = got.substr(at, nl - at);
        EXPECT_TRUE(json::accept(line)) << binrpc::describe_bytes(line);
        EXPECT_EQ(line.find("timeout"), std::string::npos) << line;
      }
    }
  }

 protected:
  void SetUp() override {}
  void TearDown() override {
    service_.reset();
    RunningService::TearDown();
    signer_.reset();
    security_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(peers_dir_, ignored);
  }

 private:
  static Stream& open(std::vector<std::unique_ptr<Stream>>& into, Stream s) {
    EXPECT_TRUE(s.connected());
    into.push_back(std::make_unique<Stream>(std::move(s)));
    return *into.back();
  }

  std::filesystem::path peers_dir_;
  std::unique_ptr<SilentPeer> signer_;
  std::unique_ptr<SilentPeer> security_;
  std::vector<std::unique_ptr<Stream>> lines_;
  std::vector<std::unique_ptr<Stream>> frames_;
};

// A binary-RPC client stops reading answers that fill its small receive
// window, later ends its input, and then the service is stopped.
TEST_F(Shutdown, ClientThatStoppedReadingLargeAnswers) {
  const std::uint16_t binrpc_port = free_port();
  std::uint16_t jsonrpc_port = free_port();
  while (jsonrpc_port == binrpc_port) jsonrpc_port = free_port();
  start(kNoPeers, {"--port", std::to_string(jsonrpc_port), "--binrpc-port",
                   std::to_string(binrpc_port), "--bind-address", "127.0.0.1"});
  const std::string spine = create_spine("did:key:reader");
  {
    LineClient writer(socket_);
    for (int batch = 0; batch < 4; ++batch) {
      json entries = json::array();
      for (int k = 0; k < 1000; ++k) entries.push_back(note(fmt::format("{}/{}", batch, k)));
      const json appended =
          writer.call("entry.append_batch", {{"spine_id", spine}, {"entries", entries}});
      ASSERT_EQ(appended["result"]["count"], 1000) << appended.dump().substr(0, 500);
    }
  }

  Stream reader = Stream::tcp(binrpc_port, 4096);
  ASSERT_TRUE(reader.connected());
  for (std::uint64_t id = 1; id <= 20; ++id) {
    const ojson list = {{"spine_id", spine}, {"start", 0}, {"limit", 1000}};
    ASSERT_TRUE(reader.send(
        binrpc::frame(binrpc::request(id, "ListEntries", list, binrpc::Deadline{600, 0}).dump())));
  }
  std::this_thread::sleep_for(8s);
  reader.shutdown_write();
  std::this_thread::sleep_for(1s);
  expect_clean_exit(*service_);
}

// Work parked somewhere in the service when SIGTERM arrives.
struct InFlight {
  const char* name;
  unsigned peers;
  std::function<void(Shutdown&)> setup;
};

const InFlight kInFlight[] = {
    {"WritesOnTheWritePath", kSilentSigner,
     [](Shutdown& t) {
       const std::string spine = t.create_spine("did:key:writer");
       for (int k = 0; k < 4; ++k) t.append_on_new_connection(spine, k);
     }},
    {"ReadersOnTheServiceLock", kSilentSigner,
     [](Shutdown& t) {
       const std::string spine = t.create_spine("did:key:writer");
       for (int k = 0; k < 4; ++k) t.append_on_new_connection(spine, k);
       std::this_thread::sleep_for(300ms);
       for (int k = 0; k < 3; ++k) t.jsonrpc().send(request_line("spine.list", json::object()));
     }},
    // The listener admits 256 connections at once; the others wait for a
    // permit without being read.
    {"UnixClientsAwaitingAPermit", kNoPeers,
     [](Shutdown& t) {
       for (int k = 0; k < 300; ++k) t.jsonrpc();
     }},
    // 100 requests of a listener execute at once (all of them waiting on the
    // signer or the write path); the other ten wait for a place.
    {"BinaryRequestsAwaitingAPlace", kSilentSigner,
     [](Shutdown& t) {
       const std::string spine = t.create_spine("did:key:binrpc");
       std::uint64_t id = 0;
       for (int c = 0; c < 2; ++c) {
         Stream& s = t.binrpc();
         for (int k = 0; k < 55; ++k) {
           const ojson append = {{"spine_id", spine}, {"entry_type", note("waiting")}};
           s.send(binrpc::frame(
               binrpc::request(++id, "AppendEntry", append, binrpc::Deadline{600, 0}).dump()));
         }
       }
     }},
    // Stores to the service's own ledgers, sent while an append holds the
    // write lock waiting on the signer.
    {"LedgerWritesBehindASigningAppend", kSilentSigner,
     [](Shutdown& t) {
       t.append_on_new_connection(t.create_spine("did:key:writer"), 0);
       std::this_thread::sleep_for(300ms);
       for (int k = 0; k < 4; ++k) {
         t.jsonrpc().send(request_line("bonding.ledger.store",
                                       {{"bond_id", fmt::format("bond-{}", k)}, {"data", k}}));
         t.jsonrpc().send(
             request_line("trust.anchor", {{"entry_type",
                                            {{"KeyExchange",
                                              {{"local_gate", "did:gate:here"},
                                               {"remote_gate", fmt::format("did:gate:{}", k)},
                                               {"public_key_hash", std::vector<int>(32, 0)},
                                               {"direction", "outbound"}}}}}}));
       }
     }},
    {"KlarHandshakeAwaitingTheProvider", kSilentSecurity,
     [](Shutdown& t) {
       const json hello = {{"version", 1},
                           {"client_ephemeral_pub", std::string(43, 'A') + "="},
                           {"protocol", "klar"}};
       t.jsonrpc().send(hello.dump() + "\n");
     }},
    // The signing call's own deadline (10 s) is longer than the shutdown
    // may take: the exit does not wait for it, so the append is never
    // answered with the provider's time-out.
    {"SigningCallInFlight", kSilentSigner,
     [](Shutdown& t) { t.append_on_new_connection(t.create_spine("did:key:signer"), 0); }},
};

void PrintTo(const InFlight& c, std::ostream* out) {
  *out << c.name;
}

class InFlightAtSigterm : public Shutdown, public testing::WithParamInterface<InFlight> {};

TEST_P(InFlightAtSigterm, ExitsCleanly) {
  start(GetParam().peers);
  if (HasFatalFailure()) return;
  GetParam().setup(*this);
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(kParkTime);
  if (expect_clean_exit(*service_)) expect_whole_answers();
}

INSTANTIATE_TEST_SUITE_P(Shutdown, InFlightAtSigterm, testing::ValuesIn(kInFlight),
                         [](const auto& test) { return std::string(test.param.name); });

// Requests sent just before SIGTERM are answered whole or not at all: a
// JSON-RPC line or a binary-RPC frame is never cut off by the exit.
TEST_F(Shutdown, RequestsRacingTheSignalAreAnsweredWholeOrNotAtAll) {
  const std::uint16_t binrpc_port = free_port();
  // The JSON-RPC TCP listener that comes with it gets a free port too, not
  // the default one, which another test may hold.
  start(kNoPeers, {"--binrpc-port", std::to_string(binrpc_port), "--port",
                   std::to_string(free_port()), "--bind-address", "127.0.0.1"});
  // Connections that have been served once, so they are past acceptance.
  std::vector<Stream> lines;
  std::vector<binrpc::Client> frames;
  for (int k = 0; k < 4; ++k) {
    Stream& s = lines.emplace_back(Stream::unix_socket(socket_));
    ASSERT_TRUE(s.send(request_line("spine.list", json::object())));
    ASSERT_TRUE(json::parse(s.read_line(kServiceLimit)).contains("result"));
    binrpc::Client& c = frames.emplace_back(binrpc_tcp(binrpc_port));
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(binrpc::request(1, "ListSpines", ojson::object())));
    ASSERT_EQ(c.read_frame(kServiceLimit).status, binrpc::ReadStatus::Frame);
  }
  for (int k = 0; k < 4; ++k) {
    lines[k].send(request_line("spine.create",
                               {{"owner", fmt::format("did:key:race{}", k)}, {"name", "race"}}, 2));
    frames[k].send(binrpc::request(2, "CreateSpine",
                                   {{"name", "race"}, {"owner", fmt::format("did:key:bin{}", k)}}));
  }
  if (!expect_clean_exit(*service_)) return;

  for (Stream& s : lines) {
    const std::string got = s.read_to_end(kServiceLimit);
    if (got.empty()) continue;  // ended without an answer
    ASSERT_EQ(got.find('\n'), got.size() - 1)
        << "not one whole line: " << binrpc::describe_bytes(got);
    const json answer = json::parse(got, nullptr, false);
    EXPECT_EQ(answer.value("id", 0), 2) << got;
    EXPECT_TRUE(answer.contains("result") || answer.contains("error")) << got;
  }
  for (binrpc::Client& c : frames) {
    binrpc::Received got = c.read_frame(kServiceLimit);
    if (got.status == binrpc::ReadStatus::Frame) {
      const auto response = binrpc::parse_response(got.payload);
      ASSERT_TRUE(response) << response.error();
      EXPECT_EQ(response->id, 2u);
      got = c.read_frame(kServiceLimit);
    }
    EXPECT_EQ(got.status, binrpc::ReadStatus::Closed) << binrpc::describe_bytes(got.payload);
  }
}

}  // namespace
}  // namespace kelvarn::e2e
