// Answers and the memory budget, through real sockets on every carrier:
// answers a client has not read count in the budget until written and give
// it back once read; a client that leaves the most answers unread once they
// pass half the budget is closed with a warning; HTTP stops running a batch
// whose gathered answer passes 16 MiB; a large message must keep a minimum
// rate; and reads that wait for memory or fail keep the time limits and the
// budget right.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/binrpc/connection.hpp"
#include "api/service/operation.hpp"
#include "core/json/nlohmann.hpp"
#include "core/log.hpp"
#include "core/runtime/async_rw_lock.hpp"
#include "core/runtime/memory_budget.hpp"
#include "testing/support/clients.hpp"
#include "testing/support/listeners.hpp"
#include "testing/support/logs.hpp"
#include "testing/support/runtime.hpp"

namespace kelvarn::api {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::Runtime;
using testing::TempDir;
using Level = core::LogLevel;

constexpr std::size_t kMiB = 1024 * 1024;

// A binary-RPC request frame for `message` (an operation and its record).
std::string binrpc_frame(int id, std::string_view message) {
  const std::string payload = fmt::format(
      R"({{"Request":{{"context":{{"trace_context":{{"trace_id":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1],)"
      R"("span_id":1,"sampling_decision":"Sampled"}}}},"id":{},"message":{}}}}})",
      id, message);
  const auto n = static_cast<std::uint32_t>(payload.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         payload;
}

std::string spine_get(const std::string& spine, int id) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","method":"spine.get","params":{{"spine_id":"{}"}},"id":{}}})", spine,
      id);
}

// A batch of `n` spine.get on `spine`, ids 1 to n.
std::string spine_get_batch(const std::string& spine, int n) {
  std::string batch = "[";
  for (int id = 1; id <= n; ++id) batch += (id > 1 ? "," : "") + spine_get(spine, id);
  return batch + "]";
}

std::string entry_append(const std::string& spine, int id, std::string_view extra = {}) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","method":"entry.append","params":{{"spine_id":"{}",)"
      R"("entry_type":{{"MetadataUpdate":{{"field":"f","value":"v"}}}},"committer":"did:key:big"{}}},"id":{}}})",
      spine, extra, id);
}

std::string http_post(std::string_view body) {
  return fmt::format("POST / HTTP/1.1\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
}

std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Reads until `what` has come `n` times, the peer closes or 30 s pass.
std::string read_until_seen(RawClient& client, std::string_view what, std::size_t n) {
  std::string got;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (occurrences(got, what) < n && std::chrono::steady_clock::now() < give_up) {
    auto part = client.read(200ms);
    got += part.bytes;
    if (part.end == RawClient::End::Closed || part.end == RawClient::End::Reset) break;
  }
  return got;
}

// Warnings, whatever their target, that contain `text`.
std::size_t warnings(const core::LogCapture& logs, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : logs.lines()) {
    if (line.level == Level::warn && line.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

// A client that takes little at a time: what the service writes to it waits
// in the service.
RawClient slow_reader_tcp(unsigned short port) {
  RawClient client = RawClient::open(AF_INET);
  const int small = 4096;
  ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  client.connect_tcp(port);
  return client;
}

// How a JSON-RPC message is sent and its answer told apart on each carrier
// that serves it: a line over TCP or the Unix socket, or an HTTP POST.
struct JsonCarrier {
  std::string name;
  bool http = false;
  bool unix_socket = false;
};

const JsonCarrier kJsonCarriers[] = {
    {"newline over TCP"}, {"newline over the Unix socket", false, true}, {"HTTP", true}};

// The service's four listeners sharing one budget, and a spine whose every
// answer is large (its name alone is `name_size` bytes).
class AnswerBudget : public ::testing::Test {
 protected:
  void start(std::size_t budget, std::size_t name_size,
             std::chrono::milliseconds message_timeout = net::kMessageTimeout,
             std::size_t min_rate = core::kMinMessageRate,
             std::chrono::milliseconds write_stall = core::MemoryBudget::kWriteStall) {
    core::set_level_for("kelvarn_api", Level::debug);
    budget_ = std::make_shared<core::MemoryBudget>(budget, 0, write_stall);
    const auto configure = [&](net::ConnectionSettings& s) {
      s.budget = budget_;
      s.connections = connections_;
      s.message_timeout = message_timeout;
      s.min_message_rate = min_rate;
    };
    listeners_.start(rt_, svc_, uds_path_, binrpc_path_, configure);
    if (HasFatalFailure()) return;
    if (name_size > 0) {
      spine_ = svc_.ledger()
                   .create_spine(core::Did(std::string("did:key:big")), std::string(name_size, 'n'))
                   ->to_string();
    }
  }
  void TearDown() override {
    listeners_.stop();
    core::reset_log_levels();
  }

  unsigned short jsonrpc_port() const { return listeners_.jsonrpc_port(); }
  unsigned short binrpc_port() const { return listeners_.binrpc_port(); }

  // A client of a JSON-RPC carrier. A Unix-socket connection opens with an
  // object, not a batch: with `batch_next`, it sends one and reads its answer.
  RawClient connect(const JsonCarrier& carrier, bool batch_next = false) {
    RawClient client = carrier.unix_socket ? RawClient::unix_socket(uds_path_)
                                           : RawClient::tcp(jsonrpc_port());
    if (carrier.unix_socket && batch_next) {
      EXPECT_TRUE(client.send(R"({"jsonrpc":"2.0","method":"spine.list","id":0})"
                              "\n"));
      (void)read_until_seen(client, "\n", 1);
    }
    return client;
  }

  // Every carrier: how to connect, what to send for `n` large answers, and
  // what marks one answer in what comes back.
  struct Carrier {
    std::string name;
    std::function<RawClient()> connect;
    std::function<std::string(int n)> request;
    std::string answer_mark;
    std::string peer;  // how an eviction names the client
    // What leaves more than `bytes` of answers unwritten while it is not
    // read, and how many times `mark` comes in what it is answered.
    struct Held {
      std::string text;
      std::string mark;
      std::size_t marks = 0;
    };
    std::function<Held(std::size_t bytes)> held;
  };
  std::vector<Carrier> carriers() {
    const std::string jsonrpc_mark = R"("found":true)";
    // A Unix-socket connection opens with an object, not a batch.
    const auto batch = [this](int n) {
      return R"({"jsonrpc":"2.0","method":"spine.list","id":0})"
             "\n" +
             spine_get_batch(spine_, n) + "\n";
    };
    const auto frames = [this](int n) {
      std::string out;
      const std::string get =
          fmt::format(R"({{"GetSpine":{{"request":{{"spine_id":"{}"}}}}}})", spine_);
      for (int id = 1; id <= n; ++id) out += binrpc_frame(id, get);
      return out;
    };
    const std::size_t answer = 256 * 1024;
    // A newline connection writes one message's answers before it reads the
    // next: one answer longer than the bytes and what the socket's buffers
    // take (a TCP send buffer alone may take 4 MiB), marked at its end.
    const auto one_long_answer = [this](std::size_t bytes) {
      const std::string long_spine =
          svc_.ledger()
              .create_spine(core::Did(std::string("did:key:long")), std::string(2 * bytes, 'l'))
              ->to_string();
      return Carrier::Held{spine_get(long_spine, 7777) + "\n", R"("id":7777})", 1};
    };
    // Twice the bytes: a TCP socket's send buffer alone may take 4 MiB of
    // them.
    const auto many = [this, answer](std::function<std::string(int)> request,
                                                          std::string answer_mark) {
      return [this, answer, request, answer_mark](std::size_t bytes) {
        std::string text = request(static_cast<int>(2 * bytes / answer) + 8);
        const std::size_t asked = occurrences(text, spine_);
        return Carrier::Held{std::move(text), answer_mark, asked};
      };
    };
    const auto http = [this](int n) { return http_post(spine_get_batch(spine_, n)); };
    return {
        {"newline over TCP", [this] { return slow_reader_tcp(jsonrpc_port()); }, batch,
         jsonrpc_mark, "127.0.0.1:", one_long_answer},
        {"newline over the Unix socket", [this] { return RawClient::unix_socket(uds_path_); },
         batch, jsonrpc_mark, "a client of " + uds_path_, one_long_answer},
        {"HTTP", [this] { return slow_reader_tcp(jsonrpc_port()); }, http, jsonrpc_mark,
         "127.0.0.1:", many(http, jsonrpc_mark)},
        {"binary RPC over TCP", [this] { return slow_reader_tcp(binrpc_port()); }, frames,
         R"("request_id":)", "127.0.0.1:", many(frames, R"("request_id":)")},
        {"binary RPC over its Unix socket", [this] { return RawClient::unix_socket(binrpc_path_); },
         frames, R"("request_id":)", "a client of " + binrpc_path_,
         many(frames, R"("request_id":)")},
    };
  }

  // An append of an entry to `spine` on every carrier that runs requests:
  // how to connect, the message (with `extra` in a JSON-RPC request's params
  // and `value` as a binary-RPC entry's value), and what marks its answer.
  struct AppendRow {
    std::string carrier;
    std::function<RawClient()> connect;
    std::string message;
    std::string answered;
    bool binrpc = false;
  };
  std::vector<AppendRow> append_rows(const std::string& spine, int id, std::string_view extra = {},
                                     std::string_view value = "v") {
    const std::string line = entry_append(spine, id, extra);
    const std::string frame = binrpc_frame(
        id, fmt::format(R"({{"AppendEntry":{{"request":{{"spine_id":"{}","entry_type":)"
                        R"({{"MetadataUpdate":{{"field":"f","value":"{}"}}}}}}}}}})",
                        spine, value));
    const std::string jsonrpc_answer = fmt::format(R"("id":{})", id);
    const std::string binrpc_answer = fmt::format(R"("request_id":{})", id);
    return {
        {"newline over TCP", [this] { return RawClient::tcp(jsonrpc_port()); }, line + "\n",
         jsonrpc_answer},
        {"newline over the Unix socket", [this] { return RawClient::unix_socket(uds_path_); },
         line + "\n", jsonrpc_answer},
        {"HTTP", [this] { return RawClient::tcp(jsonrpc_port()); }, http_post(line),
         jsonrpc_answer},
        {"binary RPC over TCP", [this] { return RawClient::tcp(binrpc_port()); }, frame,
         binrpc_answer, true},
        {"binary RPC over its Unix socket",
         [this] { return RawClient::unix_socket(binrpc_path_); }, frame, binrpc_answer, true},
        {"binary RPC negotiated on the Unix socket",
         [this] {
           RawClient client = RawClient::unix_socket(uds_path_);
           EXPECT_TRUE(client.send("PROTOCOLS: binrpc\n"));
           EXPECT_EQ(client.read_line(), "PROTOCOL: binrpc\n");
           return client;
         },
         frame, binrpc_answer, true},
    };
  }

  core::LogCapture logs_;
  Runtime rt_;
  KelvarnApiService svc_;
  TempDir dir_;
  std::string uds_path_ = dir_.file("k.sock");
  std::string binrpc_path_ = dir_.file("k.binrpc.sock");
  std::shared_ptr<core::MemoryBudget> budget_;
  // The listeners' live connections, which a test may tell to stop reading.
  std::shared_ptr<net::ConnectionRegistry> connections_ = net::ConnectionRegistry::create();
  std::string spine_;
  testing::FourListeners listeners_;
};

TEST_F(AnswerBudget, UnreadAnswersCountUntilWrittenOnEveryCarrier) {
  constexpr int kAnswers = 24;  // about 6 MiB of answers, more than the sockets hold
  start(256 * kMiB, 256 * 1024);
  for (const Carrier& carrier : carriers()) {
    SCOPED_TRACE(carrier.name);
    RawClient client = carrier.connect();
    ASSERT_TRUE(client.send(carrier.request(kAnswers)));
    // Not read: what waits to be written counts, and holds the budget.
    EXPECT_TRUE(testing::wait_until([&] { return budget_->unwritten() > 256 * 1024; }, 30s));
    const std::string got = read_until_seen(client, carrier.answer_mark, kAnswers);
    EXPECT_EQ(occurrences(got, carrier.answer_mark), static_cast<std::size_t>(kAnswers));
    // Read: all of it is given back. A mark comes before the end of its
    // answer, so the client reads on until the last answer is whole.
    EXPECT_TRUE(testing::wait_until(
        [&] {
          (void)client.read(10ms);
          return budget_->used() == 0;
        },
        30s));
    EXPECT_EQ(budget_->unwritten(), 0u);
  }
  EXPECT_EQ(warnings(logs_, "closing the connection of"), 0u);
}

// Pipelined binary-RPC requests pile their answers up; HTTP and the KLAR
// channel gather a batch's answer whole; a newline connection writes one
// message's answers at a time, so one long answer does it there. The client
// is closed once its write has stalled.
TEST_F(AnswerBudget, AClientThatLeavesTheMostAnswersUnreadIsClosed) {
  start(8 * kMiB, 256 * 1024);
  for (const Carrier& carrier : carriers()) {
    SCOPED_TRACE(carrier.name);
    const std::string closing = fmt::format("closing the connection of {}", carrier.peer);
    const std::size_t warned_before = warnings(logs_, "closing the connection of");
    const std::size_t named_before = warnings(logs_, closing);
    RawClient client = carrier.connect();
    // Half the budget and more; the service may close the client while it
    // still sends.
    const Carrier::Held held = carrier.held(6 * kMiB);
    (void)client.send(held.text);
    // Unread, its answers pass half the budget: it is closed, and what it
    // reads then ends before every answer has come.
    EXPECT_TRUE(testing::wait_until(
        [&] { return warnings(logs_, "closing the connection of") > warned_before; }, 30s));
    const std::string got = read_until_seen(client, held.mark, held.marks);
    EXPECT_LT(occurrences(got, held.mark), held.marks);
    EXPECT_EQ(warnings(logs_, "closing the connection of"), warned_before + 1);
    EXPECT_EQ(warnings(logs_, closing), named_before + 1);
    // Its answers are given back, and others are served on.
    EXPECT_TRUE(testing::wait_until([&] { return budget_->used() == 0; }, 30s));
    RawClient other = RawClient::unix_socket(uds_path_);
    ASSERT_TRUE(other.send(spine_get(spine_, 7) + "\n"));
    EXPECT_NE(other.read_line(30s).find(R"("id":7)"), std::string::npos);
  }
}

// A large request's memory travels with it on every carrier: the text of its
// message and what is parsed from it count in the budget while it waits,
// behind the held write lock or at the gate that unread answers shut, and
// are given back once its answer is made. A JSON-RPC text of empty objects
// parses to many times its size; a binary-RPC frame holds a long value.
TEST_F(AnswerBudget, ALargeRequestsMemoryCountsWhileItWaitsOnEveryCarrier) {
  constexpr std::size_t kBudget = 256 * kMiB;
  start(kBudget, 0);
  const std::string spine = svc_.ledger().create_spine(core::Did(std::string("did:key:big")),
                                                        std::string("held"))->to_string();
  std::string pad = R"(,"pad":[)";
  for (int k = 0; k < 100'000; ++k) pad += k > 0 ? ",{}" : "{}";
  pad += "]";
  const std::string value(kMiB, 'v');
  // Parsed, a JSON-RPC text of empty objects is many times its size; a
  // binary-RPC frame holds its value.
  const auto counted = [&](const AppendRow& row) {
    return row.binrpc ? value.size() : 20 * pad.size();
  };
  const std::vector<AppendRow> rows = append_rows(spine, 5, pad, value);
  // Another connection's answers, unread but not stalled: they shut the gate
  // without being evicted.
  const auto account =
      core::MemoryBudget::open_account(budget_, [](const core::MemoryBudget::Eviction&) {});
  core::MemoryBudget::AnswerBytes unread(account);
  struct Wait {
    std::string name;
    std::function<std::function<void()>()> hold;  // holds the request back; the result lets go
    std::function<bool()> waiting;                // whether the request waits there now
  };
  const std::vector<Wait> waits = {
      {"behind the write lock",
       [this] {
         auto lock = std::make_shared<std::optional<core::AsyncRwLock::WriteGuard>>(
             svc_.lock().try_write());
         EXPECT_TRUE(lock->has_value());
         return [lock] { lock->reset(); };
       },
       [this] { return svc_.lock().has_waiters(); }},
      {"at the gate shut by unread answers",
       [&] {
         unread.resize(kBudget / 2 + 1);
         EXPECT_TRUE(budget_->gate_closed());
         return [&] { unread.release(); };
       },
       [this] { return budget_->waiting_at_gate() == 1; }},
  };
  for (const Wait& wait : waits) {
    for (const AppendRow& row : rows) {
      SCOPED_TRACE(row.carrier + ", " + wait.name);
      const auto height = svc_.ledger().entry_count();
      RawClient client = row.connect();
      const auto let_go = wait.hold();
      const std::size_t before = budget_->used();
      ASSERT_TRUE(client.send(row.message));
      ASSERT_TRUE(testing::wait_until(wait.waiting, 30s));
      // Parsed, and waiting: still counted.
      EXPECT_GE(budget_->used(), before + counted(row));
      EXPECT_EQ(svc_.ledger().entry_count(), height);
      let_go();
      EXPECT_NE(read_until_seen(client, row.answered, 1).find(row.answered), std::string::npos);
      EXPECT_EQ(svc_.ledger().entry_count(), height + 1);
      EXPECT_TRUE(testing::wait_until([&] { return budget_->used() == 0; }, 30s))
          << budget_->used();
    }
  }
}

// While unwritten answers hold more than half the budget no request starts,
// on any carrier; once they are written, those held start.
TEST_F(AnswerBudget, NoRequestStartsWhileAnswersHoldMoreThanHalfTheBudget) {
  start(8 * kMiB, 0);
  const std::string spine = svc_.ledger().create_spine(core::Did(std::string("did:key:big")),
                                                        std::string("gated"))->to_string();
  auto account = core::MemoryBudget::open_account(budget_, {});
  core::MemoryBudget::AnswerBytes unwritten(account);
  for (const JsonCarrier& carrier : kJsonCarriers) {
    SCOPED_TRACE(carrier.name);
    const auto height = svc_.ledger().entry_count();
    unwritten.resize(4 * kMiB + 1);
    RawClient client = connect(carrier);
    const std::string request = entry_append(spine, 9);
    ASSERT_TRUE(client.send(carrier.http ? http_post(request) : request + "\n"));
    EXPECT_EQ(client.read(300ms).bytes, "");
    EXPECT_EQ(svc_.ledger().entry_count(), height);
    unwritten.release();
    EXPECT_NE(read_until_seen(client, R"("id":9)", 1).find(R"("result")"), std::string::npos);
    EXPECT_EQ(svc_.ledger().entry_count(), height + 1);
  }
}

// Requests waiting on the write path hold nothing that keeps the gate shut:
// appends let through as the gate opens wait for the held write lock (as
// behind a signing provider that does not answer), and a small request on a
// fresh connection is still answered at once.
TEST_F(AnswerBudget, RequestsWaitingOnTheWritePathDoNotKeepTheGateShut) {
  constexpr int kAppends = 45;
  start(8 * kMiB, 0);
  const std::string spine = svc_.ledger().create_spine(core::Did(std::string("did:key:big")),
                                                        std::string("waits"))->to_string();
  const auto height = svc_.ledger().entry_count();
  const auto account =
      core::MemoryBudget::open_account(budget_, [](const core::MemoryBudget::Eviction&) {});
  core::MemoryBudget::AnswerBytes unread(account);
  unread.resize(4 * kMiB + 1);
  auto lock = svc_.lock().try_write();
  ASSERT_TRUE(lock);
  std::vector<RawClient> appends;
  for (int id = 1; id <= kAppends; ++id) {
    appends.push_back(RawClient::tcp(jsonrpc_port()));
    ASSERT_TRUE(appends.back().send(entry_append(spine, id) + "\n"));
  }
  // The gate opens once the unread answers are gone, and lets the appends
  // through to the write lock.
  ASSERT_TRUE(testing::wait_until([&] { return budget_->waiting_at_gate() == kAppends; }, 30s));
  unread.release();
  RawClient probe = RawClient::tcp(jsonrpc_port());
  ASSERT_TRUE(probe.send(R"({"jsonrpc":"2.0","method":"health","id":7})"
                         "\n"));
  EXPECT_NE(probe.read_line(30s).find(R"("id":7)"), std::string::npos);
  EXPECT_FALSE(budget_->gate_closed());
  EXPECT_EQ(svc_.ledger().entry_count(), height);

  lock.reset();
  for (int id = 1; id <= kAppends; ++id) {
    EXPECT_NE(appends[id - 1].read_line(30s).find(R"("result")"), std::string::npos) << id;
  }
  EXPECT_EQ(svc_.ledger().entry_count(), height + kAppends);
}

// A request that answers large sets memory aside for its answer as it
// passes the gate, and steps aside while it waits behind the held write
// lock, on every carrier: with unread answers just under half the budget its
// reserve would shut the gate, yet a small request on a fresh connection is
// answered meanwhile.
TEST_F(AnswerBudget, ALargeAnswersReserveStepsAsideBehindTheWriteLockOnEveryCarrier) {
  start(8 * kMiB, 0);
  const std::string spine = svc_.ledger().create_spine(core::Did(std::string("did:key:big")),
                                                        std::string("reserve"))->to_string();
  const OperationRow* append = find_operation("entry.append");
  ASSERT_NE(append, nullptr);
  struct Small {
    const OperationRow& row;
    ~Small() {
      for (int i = 0; i < 64 && !answers_small(row); ++i) note_answer_size(row, 0);
    }
  } small_again{*append};
  const auto account =
      core::MemoryBudget::open_account(budget_, [](const core::MemoryBudget::Eviction&) {});
  core::MemoryBudget::AnswerBytes unread(account);
  unread.resize(budget_->limit() / 2 - budget_->start_reserve() / 2);
  ASSERT_FALSE(budget_->gate_closed());
  int id = 0;
  for (const AppendRow& row : append_rows(spine, 5)) {
    SCOPED_TRACE(row.carrier);
    // Appends answer large now, as if their answers had been.
    note_answer_size(*append, 4 * kMiB);
    ASSERT_FALSE(answers_small(*append));
    const auto height = svc_.ledger().entry_count();
    auto lock = svc_.lock().try_write();
    ASSERT_TRUE(lock);
    RawClient client = row.connect();
    ASSERT_TRUE(client.send(row.message));
    ASSERT_TRUE(testing::wait_until([this] { return svc_.lock().has_waiters(); }, 30s));
    EXPECT_FALSE(budget_->gate_closed());
    RawClient probe = RawClient::tcp(jsonrpc_port());
    const std::string health =
        fmt::format(R"({{"jsonrpc":"2.0","method":"health","id":{}}})", ++id + 100);
    ASSERT_TRUE(probe.send(health + "\n"));
    EXPECT_NE(probe.read_line(10s).find(fmt::format(R"("id":{})", id + 100)), std::string::npos);
    EXPECT_EQ(svc_.ledger().entry_count(), height);
    lock.reset();
    EXPECT_NE(read_until_seen(client, row.answered, 1).find(row.answered), std::string::npos);
    EXPECT_EQ(svc_.ledger().entry_count(), height + 1);
  }
}

// As the gate opens, a request whose method answers small goes before those
// whose method has answered large, oldest or newest: with room for one
// request at a time, the append runs first, and each spine.get finds its
// entry.
TEST_F(AnswerBudget, ASmallRequestGoesFirstWhenTheGateOpens) {
  start(8 * kMiB, 0);
  auto account = core::MemoryBudget::open_account(budget_, {});
  core::MemoryBudget::AnswerBytes unwritten(account);
  const std::string big_name(256 * 1024, 'n');
  int id = 1;
  for (const JsonCarrier& carrier : kJsonCarriers) {
    SCOPED_TRACE(carrier.name);
    const std::string spine =
        svc_.ledger().create_spine(core::Did(std::string("did:key:big")), big_name)->to_string();
    const auto send = [&](RawClient& client, const std::string& request) {
      ASSERT_TRUE(client.send(carrier.http ? http_post(request) : request + "\n"));
    };
    // Its answers are large: spine.get is known to answer large from now on.
    RawClient reader = connect(carrier);
    send(reader, spine_get(spine, ++id));
    ASSERT_NE(read_until_seen(reader, fmt::format(R"("id":{}}})", id), 1).find(R"("result")"),
              std::string::npos);

    // Large ones go newest and oldest in turn: the append comes between two.
    unwritten.resize(4 * kMiB + 1);
    RawClient oldest = connect(carrier);
    const int oldest_id = ++id;
    send(oldest, spine_get(spine, oldest_id));
    RawClient small = connect(carrier);
    const int append_id = ++id;
    send(small, entry_append(spine, append_id));
    RawClient newest = connect(carrier);
    const int newest_id = ++id;
    send(newest, spine_get(spine, newest_id));
    EXPECT_EQ(small.read(300ms).bytes, "");
    // Room for one request's reserve, which each holds until it has answered.
    unwritten.resize(4 * kMiB - budget_->start_reserve() + 1);
    EXPECT_NE(read_until_seen(small, fmt::format(R"("id":{}}})", append_id), 1).find(R"("result")"),
              std::string::npos);
    for (auto [client, get_id] : {std::pair{&oldest, oldest_id}, std::pair{&newest, newest_id}}) {
      const std::string got = read_until_seen(*client, fmt::format(R"("id":{}}})", get_id), 1);
      EXPECT_NE(got.find(R"("field":"f")"), std::string::npos) << "spine.get " << get_id;
    }
    unwritten.release();
  }
}

// A client that reads as its answers come is never closed by the budget,
// however far they pass it: a newline batch streams three budgets' worth,
// and an HTTP batch gathers twice half the budget, its members going on past
// the closed gate since its answer drains only once it ends.
TEST_F(AnswerBudget, AClientThatReadsIsNeverClosed) {
  // A loaded machine may leave the client unscheduled for a while: its writes
  // stall only after seconds here.
  start(8 * kMiB, 256 * 1024, net::kMessageTimeout, core::kMinMessageRate, 10s);
  struct Case {
    JsonCarrier carrier;
    int members;
  };
  const Case cases[] = {{kJsonCarriers[0], 100}, {kJsonCarriers[1], 100}, {kJsonCarriers[2], 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.carrier.name);
    RawClient client = connect(c.carrier, true);
    const std::string batch = spine_get_batch(spine_, c.members);
    ASSERT_TRUE(client.send(c.carrier.http ? http_post(batch) : batch + "\n"));
    const std::string got = read_until_seen(client, R"("found":true)", c.members);
    EXPECT_EQ(occurrences(got, R"("found":true)"), static_cast<std::size_t>(c.members));
  }
  EXPECT_EQ(warnings(logs_, "closing the connection of"), 0u);
  EXPECT_TRUE(testing::wait_until([&] { return budget_->used() == 0; }, 30s));
}

// An evicted connection stops at once: the members of its batch after the
// one that filled the budget do not run.
TEST_F(AnswerBudget, AnEvictedBatchRunsNoFurtherMember) {
  start(8 * kMiB, 0);
  const std::string long_spine = svc_.ledger().create_spine(
      core::Did(std::string("did:key:long")), std::string(12 * kMiB, 'l'))->to_string();
  const std::string spine = svc_.ledger().create_spine(core::Did(std::string("did:key:big")),
                                                        std::string("after"))->to_string();
  for (const JsonCarrier& carrier : {kJsonCarriers[0], kJsonCarriers[1]}) {
    SCOPED_TRACE(carrier.name);
    const auto height = svc_.ledger().entry_count();
    const std::size_t warned_before = warnings(logs_, "closing the connection of");
    RawClient client = connect(carrier, true);
    std::string batch = "[" + spine_get(long_spine, 1);
    for (int id = 2; id < 40; ++id) batch += "," + entry_append(spine, id);
    ASSERT_TRUE(client.send(batch + "]\n"));
    EXPECT_TRUE(testing::wait_until(
        [&] { return warnings(logs_, "closing the connection of") > warned_before; }, 30s));
    EXPECT_TRUE(testing::wait_until([&] { return budget_->used() == 0; }, 30s));
    EXPECT_EQ(svc_.ledger().entry_count(), height);
    // One warning: the connection's own failed write is not logged again.
    EXPECT_EQ(warnings(logs_, "closing the connection of"), warned_before + 1);
    EXPECT_EQ(warnings(logs_, "connection error"), 0u);
  }
}

// A newline batch holds its text until its last member is answered: a
// client that stops reading its answers holds that input too, and gives it
// up to a message that needs the memory.
TEST_F(AnswerBudget, AStalledBatchGivesItsInputUpToAMessageThatNeedsIt) {
  start(8 * kMiB, 256 * 1024);
  const std::string pad(64 * 1024, 'p');
  std::string batch = "[";
  for (int id = 1; batch.size() < 5 * kMiB; ++id) {
    batch += fmt::format(
        R"({}{{"jsonrpc":"2.0","method":"spine.get","params":{{"spine_id":"{}","pad":"{}"}},"id":{}}})",
        id > 1 ? "," : "", spine_, pad, id);
  }
  RawClient stalled = slow_reader_tcp(jsonrpc_port());
  ASSERT_TRUE(stalled.send(batch + "]\n"));
  // Its answers fill the sockets' buffers; its writes stall, and it stays.
  ASSERT_TRUE(testing::wait_until([&] { return budget_->stalled() == 1; }, 60s));
  EXPECT_EQ(warnings(logs_, "closing the connection of"), 0u);

  RawClient next = RawClient::tcp(jsonrpc_port());
  const std::string needs = fmt::format(
      R"({{"jsonrpc":"2.0","method":"spine.status","params":{{"spine_id":"{}","pad":"{}"}},"id":3}})",
      spine_, std::string(4 * kMiB, 'q'));
  ASSERT_TRUE(next.send(needs + "\n"));
  EXPECT_NE(read_until_seen(next, R"("id":3)", 1).find(R"("result")"), std::string::npos);
  EXPECT_TRUE(testing::wait_until(
      [&] { return warnings(logs_, "closing the connection of 127.0.0.1:") > 0; }, 30s));
  EXPECT_EQ(warnings(logs_, "closing the connection of 127.0.0.1:"), 1u);
  EXPECT_EQ(warnings(logs_, "bytes of input that other messages wait for"), 1u);
  EXPECT_TRUE(testing::wait_until([&] { return budget_->used() == 0; }, 30s));
}

// HTTP gathers a batch's answer whole for its length: members run while the
// answers stay within 16 MiB, the one that passes it keeps its answer, and
// the rest are not run. A newline connection streams the same batch whole.
TEST_F(AnswerBudget, HttpStopsRunningABatchWhoseAnswerPasses16MiB) {
  start(256 * kMiB, 6 * kMiB);
  // Members 1 to 3 take 18 MiB; member 4 appends (not run), 5 is a
  // notification, 6 reads.
  const std::string append = R"({"jsonrpc":"2.0","method":"entry.append","params":{"spine_id":")" +
                             spine_ +
                             R"(","entry_type":{"MetadataUpdate":{"field":"f","value":"v"}},)"
                             R"("committer":"did:key:big"},"id":4})";
  const std::string batch =
      "[" + spine_get(spine_, 1) + "," + spine_get(spine_, 2) + "," + spine_get(spine_, 3) + "," +
      append + R"(,{"jsonrpc":"2.0","method":"spine.list"},)" + spine_get(spine_, 6) + "]";
  const auto height = svc_.ledger().entry_count();

  RawClient http = RawClient::tcp(jsonrpc_port());
  ASSERT_TRUE(http.send(http_post(batch)));
  std::string got = read_until_seen(http, "\"id\":6}", 1);
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  const auto answers = nlohmann::json::parse(got.substr(got.find("\r\n\r\n") + 4));
  ASSERT_EQ(answers.size(), 5u);
  const int ids[] = {1, 2, 3, 4, 6};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(answers[k]["id"], ids[k]);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(answers[k]["result"]["found"], true);
  for (int k = 3; k < 5; ++k) {
    EXPECT_EQ(answers[k]["error"]["code"], -32000);
    EXPECT_EQ(answers[k]["error"]["message"],
              "batch answer exceeds the limit of 16777216 bytes; not run");
  }
  EXPECT_EQ(svc_.ledger().entry_count(), height);

  RawClient line = RawClient::tcp(jsonrpc_port());
  ASSERT_TRUE(line.send(batch + "\n"));
  got = read_until_seen(line, "\n", 1);
  const auto streamed = nlohmann::json::parse(got);
  ASSERT_EQ(streamed.size(), 5u);
  EXPECT_TRUE(streamed[3].contains("result")) << streamed[3].dump();
  EXPECT_EQ(streamed[4]["result"]["found"], true);
  EXPECT_EQ(svc_.ledger().entry_count(), height + 1);
}

// A message that holds budget memory must keep the minimum rate once the
// progress limit has passed since its first byte; one that keeps it, though
// it comes in pieces, is served.
TEST_F(AnswerBudget, ALargeMessageBelowTheMinimumRateEndsItsConnection) {
  start(256 * kMiB, 0, 300ms, 1 * kMiB);
  const std::string request = R"({"jsonrpc":"2.0","method":"spine.list","params":{"pad":")" +
                              std::string(400 * 1024, 'p') + R"("},"id":1})" + "\n";
  const std::string long_request = R"({"jsonrpc":"2.0","method":"spine.list","params":{"pad":")" +
                                   std::string(2 * kMiB, 'p') + R"("},"id":2})" + "\n";
  const std::vector<std::function<RawClient()>> connect = {
      [&] { return RawClient::tcp(jsonrpc_port()); },
      [&] { return RawClient::unix_socket(uds_path_); },
  };
  // A first small message: a TCP connection's first must come whole within
  // the time-out.
  const auto open_and_greet = [](const std::function<RawClient()>& open) {
    RawClient client = open();
    EXPECT_TRUE(client.send(R"({"jsonrpc":"2.0","method":"spine.list","id":0})"
                            "\n"));
    EXPECT_NE(client.read_line().find("spine_ids"), std::string::npos);
    return client;
  };
  for (const auto& open : connect) {
    // 100 KiB at once, then a byte every 100 ms: within the progress limit,
    // far below 1 MiB/s.
    RawClient slow = open_and_greet(open);
    ASSERT_TRUE(slow.send(request.substr(0, 100 * 1024)));
    bool closed = false;
    for (std::size_t k = 100 * 1024; k < request.size() && !closed; ++k) {
      std::this_thread::sleep_for(100ms);
      closed = !slow.send(request.substr(k, 1)) || slow.read(0ms).end != RawClient::End::TimedOut;
      if (std::chrono::milliseconds(100) * (k - 100 * 1024) > 30s) break;
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(testing::wait_until(
        [&] { return warnings(logs_, "message arrived below the minimum rate") >= 1; }));

    // 200 KiB every 50 ms, about 4 MiB/s for half a second.
    RawClient steady = open_and_greet(open);
    for (std::size_t k = 0; k < long_request.size(); k += 200 * 1024) {
      ASSERT_TRUE(steady.send(long_request.substr(k, 200 * 1024)));
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(steady.read_line().find("spine_ids"), std::string::npos);
  }
}

// A header line that waited for memory longer than the message time-out
// moves the time limit of the lines after it on by that wait, and the first
// message's limit of the TCP connection too.
TEST_F(AnswerBudget, AHeaderLineThatWaitedForMemoryDoesNotShortenTheNextOnes) {
  constexpr auto kTimeout = 1s;
  start(256 * 1024, 0, kTimeout);
  // The budget is spent, and another claim holds the exemption.
  core::MemoryBudget::Claim spent;
  core::MemoryBudget::grow_now(budget_, spent, 256 * 1024);
  core::MemoryBudget::Claim exempt;
  rt_.run(core::MemoryBudget::grow(budget_, exempt, 1024));

  const std::string body = R"({"jsonrpc":"2.0","method":"spine.list","id":1})";
  RawClient client = RawClient::tcp(jsonrpc_port());
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nX-Pad: " + std::string(100 * 1024, 'p') + "\r\n"));
  ASSERT_TRUE(testing::wait_until([&] { return budget_->taker_waits(); }));
  std::this_thread::sleep_for(2 * kTimeout);  // waiting for memory
  spent.release();
  ASSERT_TRUE(testing::wait_until([&] { return !budget_->taker_waits(); }));
  ASSERT_TRUE(client.send(fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body)));
  EXPECT_TRUE(client.read_line().starts_with("HTTP/1.1 200 OK"));
}

// A message that fails gives its memory back at once, not when its
// connection ends: the budget is whole again while the connection drains.
TEST_F(AnswerBudget, AFailedMessageGivesItsMemoryBackAtOnce) {
  start(256 * kMiB, 0);
  RawClient client = RawClient::tcp(jsonrpc_port());
  ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","method":"spine.list","params":{"pad":")" +
                          std::string(200 * 1024, 'p') + "\xFF\n"));
  ASSERT_TRUE(testing::wait_until(
      [&] { return warnings(logs_, "stream did not contain valid UTF-8") > 0; }));
  EXPECT_EQ(budget_->used(), 0u);  // the client has not closed: the drain goes on
}

// ------------------------------------------------------------ binary RPC

// Binary-RPC request events logged so far ("BeginRequest" and so on).
std::size_t events(const core::LogCapture& logs, std::string_view event) {
  std::size_t n = 0;
  for (const auto& line : logs.lines()) {
    n += line.target == "kelvarn_api::binrpc::request" && line.message.ends_with(event);
  }
  return n;
}

// Requests for large answers (3 MiB) on the binary RPC's Unix socket, sent
// and never read: a request starts only while its connection's unwritten
// answers hold less than 16 MiB, so a few run and the rest wait without
// running; what they made counts in the budget until the client reads, and
// then every request runs and is answered.
TEST_F(AnswerBudget, ABinaryRpcClientThatDoesNotReadStopsCostingWorkAt16MiB) {
  constexpr std::size_t kAnswer = 3 * kMiB;
  constexpr int kRequests = 20;
  start(256 * kMiB, kAnswer);
  const std::string get = fmt::format(R"({{"GetSpine":{{"request":{{"spine_id":"{}"}}}}}})", spine_);
  std::string frames;
  for (int id = 1; id <= kRequests; ++id) frames += binrpc_frame(id, get);
  RawClient client = RawClient::unix_socket(binrpc_path_);
  ASSERT_TRUE(client.send(frames));
  ASSERT_TRUE(testing::wait_until(
      [&] { return budget_->unwritten() >= binrpc::kConnectionRequestBytes; }, 30s));
  std::this_thread::sleep_for(300ms);  // for requests that would still start
  // Six answers reach 16 MiB; a seventh may have started beside them.
  const std::size_t begun = events(logs_, "BeginRequest");
  EXPECT_LE(begun, 7u);
  EXPECT_GE(budget_->unwritten(), binrpc::kConnectionRequestBytes);
  EXPECT_LE(budget_->unwritten(), begun * (kAnswer + 4096));
  EXPECT_GE(budget_->used(), budget_->unwritten());

  const std::string got = read_until_seen(client, R"("request_id":)", kRequests);
  EXPECT_EQ(occurrences(got, R"("request_id":)"), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(events(logs_, "BeginRequest"), static_cast<std::size_t>(kRequests));
  EXPECT_TRUE(testing::wait_until(
      [&] {
        (void)client.read(10ms);
        return budget_->used() == 0;
      },
      30s));
}

// Unread answers past half the budget close the gate: the connection's other
// requests wait there without running, and once its stalled write gets it
// evicted they are dropped, never run. Its close logs the eviction's one
// warning, not a second one for the write that failed.
TEST_F(AnswerBudget, AnEvictedBinaryRpcConnectionRunsNoMoreOfItsRequests) {
  constexpr int kRequests = 30;
  start(8 * kMiB, 1 * kMiB);
  for (const Carrier& carrier : carriers()) {
    if (!carrier.name.starts_with("binary RPC")) continue;
    SCOPED_TRACE(carrier.name);
    const std::size_t begun_before = events(logs_, "BeginRequest");
    const std::size_t evicted_before = warnings(logs_, "closing the connection of");
    RawClient client = carrier.connect();
    ASSERT_TRUE(client.send(carrier.request(kRequests)));
    ASSERT_TRUE(testing::wait_until(
        [&] { return warnings(logs_, "closing the connection of") > evicted_before; }, 30s));
    // Its bytes are freed and the gate opens: a request that had not started
    // would start now.
    ASSERT_TRUE(testing::wait_until([&] { return budget_->used() == 0; }, 30s));
    std::this_thread::sleep_for(300ms);
    // Half the budget is some four answers; a few more may have been let
    // through as the gate closed.
    EXPECT_LE(events(logs_, "BeginRequest") - begun_before, 8u);
    EXPECT_EQ(warnings(logs_, "closing the connection of"), evicted_before + 1);
  }
  EXPECT_EQ(warnings(logs_, "Requests stream errored out"), 0u);
}

// While unwritten answers hold more than half the budget, binary-RPC requests
// do not start, on its listeners as on a negotiated connection; they run once
// the answers are given back.
TEST_F(AnswerBudget, BinaryRpcRequestsWaitAtTheBudgetsGate) {
  start(8 * kMiB, 0);
  // Another connection's answers, whose writes have not stalled: not evicted.
  const auto account = core::MemoryBudget::open_account(budget_, [](const core::MemoryBudget::Eviction&) {});
  core::MemoryBudget::AnswerBytes held(account);
  held.resize(5 * kMiB);
  ASSERT_TRUE(budget_->gate_closed());

  RawClient negotiated = RawClient::unix_socket(uds_path_);
  ASSERT_TRUE(negotiated.send("PROTOCOLS: binrpc\n"));
  ASSERT_EQ(negotiated.read_line(), "PROTOCOL: binrpc\n");
  std::vector<RawClient> clients;
  clients.push_back(RawClient::unix_socket(binrpc_path_));
  clients.push_back(RawClient::tcp(binrpc_port()));
  clients.push_back(std::move(negotiated));
  const std::string list = binrpc_frame(1, R"({"ListSpines":{"request":{}}})");
  for (RawClient& client : clients) ASSERT_TRUE(client.send(list));
  ASSERT_TRUE(testing::wait_until([&] { return events(logs_, "ReceiveRequest") == 3; }));
  std::this_thread::sleep_for(300ms);  // for requests that would start regardless
  EXPECT_EQ(events(logs_, "BeginRequest"), 0u);

  held.release();
  for (RawClient& client : clients) {
    EXPECT_EQ(occurrences(read_until_seen(client, "spine_ids", 1), R"("request_id":1)"), 1u);
  }
}

// Once the service stops reading, no binary-RPC request that has not started
// starts, whatever its connection's reader is doing: in a read, waiting for
// room (more frames sent than a connection may have in flight), or with whole
// frames in its buffer behind requests that run. Requests waiting at the
// closed gate end unanswered and their connection closes at once, not after
// the gate opens; requests that run are answered, and nothing after them.
TEST_F(AnswerBudget, BinaryRpcRequestsNotStartedEndWhenTheServiceStopsReading) {
  enum class Reader { InARead, WaitingForRoom, FramesBuffered };
  struct Row {
    std::string name;
    Reader reader;
    std::function<RawClient()> connect;
    std::size_t at_once;  // requests the connection admits at once
  };
  const auto uds = [this] { return RawClient::unix_socket(binrpc_path_); };
  const auto tcp = [this] { return RawClient::tcp(binrpc_port()); };
  const auto negotiated = [this] {
    RawClient client = RawClient::unix_socket(uds_path_);
    EXPECT_TRUE(client.send("PROTOCOLS: binrpc\n"));
    EXPECT_EQ(client.read_line(), "PROTOCOL: binrpc\n");
    return client;
  };
  constexpr std::size_t kLimit = binrpc::kConnectionRequestLimit;
  const std::vector<Row> rows = {
      {"in a read, on the Unix socket", Reader::InARead, uds, kLimit},
      {"in a read, over TCP", Reader::InARead, tcp, kLimit},
      {"at the gate, negotiated", Reader::InARead, negotiated, 1},
      {"waiting for room, on the Unix socket", Reader::WaitingForRoom, uds, kLimit},
      {"waiting for room, over TCP", Reader::WaitingForRoom, tcp, kLimit},
      {"running, frames behind them, on the Unix socket", Reader::FramesBuffered, uds, kLimit},
      {"running, frames behind them, over TCP", Reader::FramesBuffered, tcp, kLimit},
      {"running, frames behind them, negotiated", Reader::FramesBuffered, negotiated, 1},
  };
  const std::string spine = svc_.ledger().create_spine(core::Did(std::string("did:key:big")),
                                                        std::string("stopped"))->to_string();
  const std::string list = R"({"ListSpines":{"request":{}}})";
  const std::string append =
      fmt::format(R"({{"AppendEntry":{{"request":{{"spine_id":"{}","entry_type":)"
                  R"({{"MetadataUpdate":{{"field":"f","value":"v"}}}}}}}}}})",
                  spine);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A service of its own: its connections stop reading once, for good.
    listeners_.stop();
    connections_ = net::ConnectionRegistry::create();
    start(8 * kMiB, 0);
    const std::size_t received = events(logs_, "ReceiveRequest");
    const std::size_t begun = events(logs_, "BeginRequest");
    const auto height = svc_.ledger().entry_count();
    // Another connection's answers, whose writes have not stalled: not evicted.
    const auto account =
        core::MemoryBudget::open_account(budget_, [](const core::MemoryBudget::Eviction&) {});
    core::MemoryBudget::AnswerBytes held(account);
    std::optional<core::AsyncRwLock::WriteGuard> lock;
    std::size_t running = 0;  // requests that start before the stop
    std::string frames;
    RawClient client = row.connect();
    if (row.reader == Reader::FramesBuffered) {
      // Appends start and wait for the held write lock; the frames behind
      // them wait in the reader's buffer.
      lock = svc_.lock().try_write();
      ASSERT_TRUE(lock);
      running = row.at_once;
      for (std::size_t id = 1; id <= running + 8; ++id) {
        frames += binrpc_frame(static_cast<int>(id), append);
      }
      ASSERT_TRUE(client.send(frames));
      ASSERT_TRUE(
          testing::wait_until([&] { return events(logs_, "BeginRequest") - begun == running; }));
    } else {
      held.resize(5 * kMiB);
      ASSERT_TRUE(budget_->gate_closed());
      const std::size_t sent = row.reader == Reader::WaitingForRoom ? kLimit + 30 : 3;
      for (std::size_t id = 1; id <= sent; ++id) frames += binrpc_frame(static_cast<int>(id), list);
      ASSERT_TRUE(client.send(frames));
      const std::size_t admitted = std::min(sent, row.at_once);
      ASSERT_TRUE(testing::wait_until(
          [&] { return events(logs_, "ReceiveRequest") - received == admitted; }));
    }

    connections_->stop_reading_all();
    if (row.reader == Reader::FramesBuffered) {
      lock.reset();
      const auto got = client.read(30s);
      EXPECT_EQ(got.end, RawClient::End::Closed);
      EXPECT_EQ(occurrences(got.bytes, R"("request_id":)"), running);
      EXPECT_EQ(svc_.ledger().entry_count(), height + running);
    } else {
      const auto part = client.read(5s);
      EXPECT_EQ(part.end, RawClient::End::Closed);
      EXPECT_EQ(part.bytes, "");
      held.release();
      std::this_thread::sleep_for(300ms);  // for requests that would start now
    }
    EXPECT_EQ(events(logs_, "BeginRequest") - begun, running);
    EXPECT_TRUE(testing::wait_until([&] { return budget_->used() == 0; }));
  }
}

}  // namespace
}  // namespace kelvarn::api
