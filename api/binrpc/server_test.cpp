// The binary-RPC Unix-socket listener, served on a real socket and driven by
// a client that frames its messages itself: concurrency on one connection,
// cancellation, deadlines, the end of input and the listener's stop.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "api/binrpc/server.hpp"
#include "core/json/nlohmann.hpp"
#include "core/log_targets.hpp"
#include "testing/support/clients.hpp"
#include "testing/support/runtime.hpp"

namespace kelvarn::api::binrpc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::RawClient;
using testing::Runtime;
using testing::TempDir;
using testing::wait_until;

const json kTraceContext = {
    {"trace_id", json::array({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9})},
    {"span_id", 1},
    {"sampling_decision", "Sampled"}};

std::string frame(const json& message) {
  const std::string payload = message.dump();
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + payload;
}

std::string request(std::uint64_t id, const std::string& operation, const json& record,
                    std::optional<std::uint64_t> deadline_ms = std::nullopt) {
  json context = {{"trace_context", kTraceContext}};
  if (deadline_ms) {
    context["deadline"] = {{"secs", *deadline_ms / 1000},
                           {"nanos", (*deadline_ms % 1000) * 1000000}};
  }
  return frame(
      {{"Request",
        {{"context", context}, {"id", id}, {"message", {{operation, {{"request", record}}}}}}}});
}

std::string cancel(std::uint64_t id) {
  return frame({{"Cancel", {{"request_id", id}}}});
}

std::string create(std::uint64_t id, const std::string& owner,
                   std::optional<std::uint64_t> deadline_ms = std::nullopt) {
  return request(id, "CreateSpine", {{"name", "s"}, {"owner", owner}}, deadline_ms);
}

// Reads response frames off a client connection.
class Responses {
 public:
  explicit Responses(RawClient& client) : client_(client) {}

  // The next frame's payload, as sent; nothing when none arrives in time or
  // the connection ends first.
  std::optional<std::string> next(std::chrono::milliseconds limit = 5s) {
    if (!fill(4, limit)) return std::nullopt;
    std::size_t n = 0;
    for (unsigned char c : buffer_.substr(0, 4)) n = (n << 8) | c;
    if (!fill(4 + n, limit)) return std::nullopt;
    std::string payload = buffer_.substr(4, n);
    buffer_.erase(0, 4 + n);
    return payload;
  }

  std::optional<json> next_json() {
    auto payload = next();
    if (!payload) return std::nullopt;
    return json::parse(*payload);
  }

 private:
  bool fill(std::size_t size, std::chrono::milliseconds limit) {
    if (buffer_.size() < size) buffer_ += client_.read(limit, size - buffer_.size()).bytes;
    return buffer_.size() >= size;
  }

  RawClient& client_;
  std::string buffer_;
};

class BinRpcUds : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_level_for("kelvarn_api::binrpc", core::LogLevel::trace);
    ServerSettings settings;
    settings.execution_limit = 1;
    settings.connections = connections_;
    auto started = rt_.run(start_binrpc_uds_server(path_, svc_, AuthMode::Permissive, settings));
    ASSERT_TRUE(started) << started.error().to_string();
    server_ = std::move(*started);
  }
  void TearDown() override {
    // Connections end with their listener; the test's loop stops only once
    // nothing of theirs is left waiting.
    server_.reset();
    EXPECT_TRUE(wait_until([&] { return connections_->gate()->count() == 0; }, 10s));
    core::reset_log_levels();
  }

  // Holds the service's write lock until the guard is dropped: operations
  // that have started wait for it.
  core::AsyncRwLock::WriteGuard hold_service() { return rt_.run(svc_.lock().write()); }

  // A spine whose every GetSpine answer (about 256 KiB) is far larger than
  // the socket's buffers; long values make large answers that are cheap to
  // write.
  json big_spine() {
    RawClient writer = RawClient::unix_socket(path_);
    Responses written(writer);
    EXPECT_TRUE(writer.send(create(1, "did:big")));
    const auto created = written.next_json();
    if (!created) return {};
    const json spine_id = (*created)["message"]["Ok"]["CreateSpine"]["Ok"]["spine_id"];
    const json entry = {{"MetadataUpdate", {{"field", "f"}, {"value", std::string(4000, 'v')}}}};
    EXPECT_TRUE(writer.send(
        request(2, "AppendEntryBatch", {{"spine_id", spine_id}, {"entries", json(64, entry)}})));
    EXPECT_TRUE(written.next());
    return spine_id;
  }

  std::size_t logged(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : logs_.lines()) n += line.message.find(text) != std::string::npos;
    return n;
  }

  std::size_t spines() const { return svc_.ledger().store().list_spine_ids().size(); }

  core::LogCapture logs_;
  Runtime rt_;
  KelvarnApiService svc_;
  std::shared_ptr<net::ConnectionRegistry> connections_ = net::ConnectionRegistry::create();
  TempDir dir_;
  std::string path_ = dir_.file("k.binrpc.sock");
  std::optional<UdsServerHandle> server_;
};

TEST_F(BinRpcUds, CancelDuplicateAndUnknownIdsBeforeTheOperationStarts) {
  RawClient client = RawClient::unix_socket(path_);
  std::optional<core::AsyncRwLock::WriteGuard> held = hold_service();
  // 1 takes the one execution place and waits for the lock; 2 waits for the place.
  ASSERT_TRUE(client.send(create(1, "did:a") + create(2, "did:b") + create(2, "did:c") + cancel(2) +
                          cancel(77)));
  ASSERT_TRUE(wait_until([&] {
    return logs_.contains(core::LogLevel::trace, "kelvarn_api::binrpc::request",
                          "Received cancellation, but response handler is already complete.");
  }));
  EXPECT_TRUE(
      logs_.contains(core::LogLevel::trace, "kelvarn_api::binrpc::request", "DuplicateRequest"));
  held.reset();

  Responses responses(client);
  const auto first = responses.next_json();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["request_id"], 1);
  EXPECT_TRUE((*first)["message"]["Ok"]["CreateSpine"].contains("Ok")) << first->dump();
  // The cancelled request never ran, and the duplicate was never admitted.
  ASSERT_TRUE(client.send(request(2, "ListSpines", json::object())));
  const auto second = responses.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second,
            R"({"request_id":2,"message":{"Ok":{"ListSpines":{"Ok":{"spine_ids":[")" +
                (*first)["message"]["Ok"]["CreateSpine"]["Ok"]["spine_id"].get<std::string>() +
                R"("],"count":1}}}}})");
}

TEST_F(BinRpcUds, DeadlinesDropResponsesButStartedOperationsFinish) {
  RawClient client = RawClient::unix_socket(path_);
  std::optional<core::AsyncRwLock::WriteGuard> held = hold_service();
  ASSERT_TRUE(client.send(create(1, "did:late", 50)));
  ASSERT_TRUE(wait_until([&] {
    return logs_.contains(core::LogLevel::err, "kelvarn_api::binrpc::request", "DeadlineExceeded");
  }));
  held.reset();
  // Already past when read: abandoned at once; the connection goes on.
  ASSERT_TRUE(client.send(create(2, "did:never", 0) + request(3, "ListSpines", json::object())));
  const auto answer = Responses(client).next_json();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["request_id"], 3);
  EXPECT_EQ((*answer)["message"]["Ok"]["ListSpines"]["Ok"]["count"], 1);  // "did:late" only
  EXPECT_EQ(spines(), 1u);
}

TEST_F(BinRpcUds, AllRequestsAreAnsweredBeforeTheEndOfInputCloses) {
  RawClient client = RawClient::unix_socket(path_);
  std::optional<core::AsyncRwLock::WriteGuard> held = hold_service();
  ASSERT_TRUE(client.send(create(1, "did:x") + create(2, "did:y") + create(3, "did:z")));
  client.shutdown_write();
  held.reset();
  Responses responses(client);
  for (int id = 1; id <= 3; ++id) {
    const auto answer = responses.next_json();
    ASSERT_TRUE(answer) << id;
    EXPECT_EQ((*answer)["request_id"], id);
  }
  EXPECT_EQ(client.read(5s).end, RawClient::End::Closed);
}

// The service stops reading (it shuts down) while a request executes and the
// next frame is half sent: the executing request is answered, the half frame
// dropped without a word, and the connection closed.
TEST_F(BinRpcUds, StoppingReadingAnswersWhatExecutesAndDropsAHalfFrame) {
  RawClient client = RawClient::unix_socket(path_);
  std::optional<core::AsyncRwLock::WriteGuard> held = hold_service();
  const std::string next = create(2, "did:half");
  ASSERT_TRUE(client.send(create(1, "did:whole") + next.substr(0, 6)));
  ASSERT_TRUE(wait_until([&] {
    return logs_.contains(core::LogLevel::info, "kelvarn_api::binrpc::request", "BeginRequest");
  }));
  connections_->stop_reading_all();
  held.reset();
  Responses responses(client);
  const auto answer = responses.next_json();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["request_id"], 1);
  EXPECT_TRUE((*answer)["message"]["Ok"]["CreateSpine"].contains("Ok")) << answer->dump();
  EXPECT_EQ(client.read(5s).end, RawClient::End::Closed);
  EXPECT_EQ(spines(), 1u);
  EXPECT_FALSE(logs_.contains(core::LogLevel::warn, "kelvarn_api::binrpc::channel",
                              "Requests stream errored out"));
}

TEST_F(BinRpcUds, StoppingTheListenerEndsItsConnections) {
  RawClient client = RawClient::unix_socket(path_);
  std::optional<core::AsyncRwLock::WriteGuard> held = hold_service();
  ASSERT_TRUE(client.send(create(1, "did:stop")));
  ASSERT_TRUE(wait_until([&] {
    return logs_.contains(core::LogLevel::info, "kelvarn_api::binrpc::request", "BeginRequest");
  }));
  server_->stop();
  const auto rest = client.read(5s);
  EXPECT_EQ(rest.bytes, "");
  EXPECT_EQ(rest.end, RawClient::End::Closed);
  EXPECT_TRUE(logs_.contains(core::LogLevel::info, core::logs::binrpc_server.name,
                             "Binary-RPC UDS server on " + path_ + " shutting down"));
  // The operation had started: it still runs to its end.
  held.reset();
  EXPECT_TRUE(wait_until([&] { return spines() == 1; }));
  EXPECT_FALSE(RawClient::unix_socket(path_).connected());
}

TEST_F(BinRpcUds, AClientThatDoesNotReadHoldsNoExecutionPlace) {
  const json spine_id = big_spine();
  // More requests than the connection may have outstanding, never read.
  RawClient stalled = RawClient::unix_socket(path_);
  std::string burst;
  for (int id = 1; id <= 120; ++id) burst += request(id, "GetSpine", {{"spine_id", spine_id}});
  ASSERT_TRUE(stalled.send(burst));
  ASSERT_TRUE(wait_until([&] {
    return logs_.lines().size() > 0 &&
           logs_.contains(core::LogLevel::info, "kelvarn_api::binrpc::request", "BufferResponse");
  }));
  // The listener's one execution place is still free for others.
  RawClient other = RawClient::unix_socket(path_);
  ASSERT_TRUE(other.send(request(1, "SpineStatus", {{"spine_id", spine_id}})));
  EXPECT_TRUE(Responses(other).next(30s));
}

// An answer made while the one before it waits for the client to read is
// not yet on its way: its deadline still drops it.
TEST_F(BinRpcUds, AnAnswerQueuedBehindAnUnreadOneStillMeetsItsDeadline) {
  const json spine_id = big_spine();
  const std::size_t made_before = logged("BufferResponse");
  RawClient client = RawClient::unix_socket(path_);
  const json get = {{"spine_id", spine_id}};
  ASSERT_TRUE(client.send(request(1, "GetSpine", get) + request(2, "GetSpine", get) +
                          request(3, "GetSpine", get, 1500)));
  ASSERT_TRUE(wait_until([&] { return logged("BufferResponse") == made_before + 3; }));
  // The first answer read, the second is written as the client reads on;
  // the third waits behind it.
  Responses read(client);
  ASSERT_TRUE(read.next());
  EXPECT_TRUE(wait_until([&] { return logged("DeadlineExceeded") == 1; }));
  const auto second = read.next_json();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["request_id"], 2);
  EXPECT_FALSE(read.next(1s));
}

// A ledger store waits for its ledger's mutex under the read lock, holding
// the listener's one write place; a second write waits for that place, and
// reads still take theirs.
TEST_F(BinRpcUds, AReadTakesItsPlaceWhileEveryWritePlaceIsHeld) {
  std::optional<core::AsyncSemaphore::Permit> ledger =
      rt_.run(svc_.ledger().ledger_mutex(core::SystemLedger::Bond).acquire());
  RawClient writer = RawClient::unix_socket(path_);
  ASSERT_TRUE(writer.send(request(1, "BondLedgerStore", {{"bond_id", "b"}, {"data", 1}})));
  ASSERT_TRUE(wait_until([&] {
    return logs_.contains(core::LogLevel::info, "kelvarn_api::binrpc::request", "BeginRequest");
  }));
  ASSERT_TRUE(writer.send(create(2, "did:queued")));

  RawClient reader = RawClient::unix_socket(path_);
  Responses read(reader);
  ASSERT_TRUE(reader.send(request(1, "ListSpines", json::object()) +
                          request(2, "BondLedgerList", json::object())));
  for (const char* variant : {"ListSpines", "BondLedgerList"}) {
    const auto answer = read.next_json();
    ASSERT_TRUE(answer) << variant;
    EXPECT_TRUE((*answer)["message"]["Ok"][variant].contains("Ok")) << answer->dump();
  }
  EXPECT_EQ(spines(), 0u);  // the second write has no place yet

  ledger.reset();
  Responses written(writer);
  for (const auto& [id, variant] : {std::pair{1, "BondLedgerStore"}, {2, "CreateSpine"}}) {
    const auto answer = written.next_json();
    ASSERT_TRUE(answer) << variant;
    EXPECT_EQ((*answer)["request_id"], id);
    EXPECT_TRUE((*answer)["message"]["Ok"][variant].contains("Ok")) << answer->dump();
  }
}

TEST_F(BinRpcUds, AnUnreadableFrameEndsOnlyItsConnection) {
  RawClient bad = RawClient::unix_socket(path_);
  RawClient good = RawClient::unix_socket(path_);
  ASSERT_TRUE(bad.send(frame({{"Request", 5}})));
  EXPECT_EQ(bad.read(5s).end, RawClient::End::Closed);
  EXPECT_TRUE(logs_.contains(core::LogLevel::warn, "kelvarn_api::binrpc::channel",
                             "Requests stream errored out: could not read from the transport"));
  ASSERT_TRUE(good.send(request(1, "ListSpines", json::object())));
  EXPECT_TRUE(Responses(good).next());
}

TEST_F(BinRpcUds, NegotiateKlarLeavesTheConnectionPlain) {
  const auto registered = svc_.register_klar_session("sess-A");
  RawClient client = RawClient::unix_socket(path_);
  Responses responses(client);
  ASSERT_TRUE(client.send(request(1, "NegotiateKlar", {{"session_id", "sess-B"}})));
  EXPECT_EQ(responses.next(),
            R"({"request_id":1,"message":{"Ok":{"NegotiateKlar":{"Ok":{"cipher":"null"}}}}})");
  ASSERT_TRUE(client.send(
      request(2, "NegotiateKlar", {{"session_id", "sess-A"}, {"preferred_cipher", "null"}})));
  const auto keyed = responses.next_json();
  ASSERT_TRUE(keyed);
  const json body = (*keyed)["message"]["Ok"]["NegotiateKlar"]["Ok"];
  EXPECT_EQ(body["cipher"], "chacha20-poly1305");
  EXPECT_EQ(body["server_nonce"].get<std::string>().size(), 44u);
  // The answer changes nothing on this channel: the next frame is plain.
  ASSERT_TRUE(client.send(request(3, "ListSpines", json::object())));
  EXPECT_EQ(
      responses.next(),
      R"({"request_id":3,"message":{"Ok":{"ListSpines":{"Ok":{"spine_ids":[],"count":0}}}}})");
}

}  // namespace
}  // namespace kelvarn::api::binrpc
