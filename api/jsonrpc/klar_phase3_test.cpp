// The post-handshake loop on one end of a real socket pair, driven by a
// client that derives the frame keys and seals its frames itself: the switch
// to encrypted frames, the requests that leave a connection plain, refused
// frames, and the session key's withdrawal when the connection ends.

#include "api/jsonrpc/klar_phase3.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/crypto/base64.hpp"
#include "core/crypto/crypto.hpp"
#include "core/json/nlohmann.hpp"
#include "core/log.hpp"
#include "testing/support/clients.hpp"
#include "testing/support/logs.hpp"
#include "testing/support/runtime.hpp"
#include "testing/support/socket_pair.hpp"

namespace kelvarn::api {
namespace {

using core::crypto::Key32;
using testing::RawClient;
using namespace std::chrono_literals;
using Level = core::LogLevel;

constexpr std::string_view kUds = "kelvarn_api::jsonrpc::uds";
constexpr Key32 kSessionKey{0x5e, 0x55, 0x10, 0x4e, 0x4b, 0x45, 0x59};
const std::string kClientNonce = "sixteen byte nce";

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string be32(std::size_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

std::string request(std::string_view method, std::string_view params, std::string_view id = "1") {
  std::string out = R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":)" +
                    std::string(params);
  if (!id.empty()) out += R"(,"id":)" + std::string(id);
  return out + "}";
}

std::string negotiate(std::string_view session_id, std::optional<std::string> nonce,
                      std::string_view id = "1") {
  nlohmann::json params = {{"session_id", session_id}};
  if (nonce) params["client_nonce"] = *nonce;
  return request("klar.negotiate", params.dump(), id);
}

const std::string kList = request("spine.list", "null", "9");
const std::string kListAnswer = R"({"jsonrpc":"2.0","result":{"count":0,"spine_ids":[]},"id":9})";

// The client's side of an encrypted connection: keys derived from the
// session key and both nonces, frames sealed and opened here.
struct ClientKeys {
  Key32 client_to_server{};
  Key32 server_to_client{};
};

Key32 expand(const std::string& salt, std::string_view label) {
  const auto okm = core::crypto::hkdf_sha256(bytes(salt), kSessionKey, bytes(label), 32);
  Key32 key{};
  std::copy(okm.begin(), okm.end(), key.begin());
  return key;
}

std::string seal_frame(const Key32& key, std::string_view plaintext) {
  core::crypto::AeadNonce nonce{};
  EXPECT_TRUE(core::crypto::fill_random(nonce).has_value());
  const auto sealed = core::crypto::chacha20_poly1305_seal(key, nonce, bytes(plaintext));
  const std::string body =
      std::string(nonce.begin(), nonce.end()) + std::string(sealed.begin(), sealed.end());
  return be32(body.size()) + body;
}

class Client {
 public:
  explicit Client(RawClient raw) : raw_(std::move(raw)) {}

  bool send(std::string_view bytes) { return raw_.send(bytes); }
  std::string read_line() { return raw_.read_line(); }
  RawClient& raw() { return raw_; }

  // Sends the first request, a negotiation with the client nonce, and
  // derives the keys from the answer.
  void switch_to_frames(std::string_view session_id) {
    ASSERT_TRUE(send(negotiate(session_id, core::crypto::base64_encode(kClientNonce)) + "\n"));
    const std::string line = read_line();
    ASSERT_TRUE(line.ends_with("}\n")) << line;
    const auto answer = nlohmann::json::parse(line);
    ASSERT_EQ(answer["result"]["cipher"], "chacha20-poly1305") << line;
    const auto server_nonce =
        core::crypto::base64_decode(answer["result"]["server_nonce"].get<std::string>());
    ASSERT_TRUE(server_nonce);
    const std::string salt = kClientNonce + std::string(server_nonce->begin(), server_nonce->end());
    keys.client_to_server = expand(salt, "klar-session-v1-c2s");
    keys.server_to_client = expand(salt, "klar-session-v1-s2c");
  }

  bool send_frame(std::string_view plaintext) {
    return send(seal_frame(keys.client_to_server, plaintext));
  }

  // The next frame from the service, opened; nothing when none arrives
  // within `limit`.
  std::optional<std::string> read_frame(std::chrono::milliseconds limit = 5s) {
    if (!fill(4, limit)) return std::nullopt;
    std::size_t n = 0;
    for (unsigned char c : buffer_.substr(0, 4)) n = (n << 8) | c;
    if (n < 28 || !fill(4 + n, limit)) return std::nullopt;
    core::crypto::AeadNonce nonce{};
    std::copy_n(buffer_.begin() + 4, nonce.size(), nonce.begin());
    const auto opened = core::crypto::chacha20_poly1305_open(keys.server_to_client, nonce,
                                                             bytes(buffer_).subspan(16, n - 12));
    buffer_.erase(0, 4 + n);
    if (!opened) return std::nullopt;
    return std::string(opened->begin(), opened->end());
  }

  ClientKeys keys;

 private:
  bool fill(std::size_t size, std::chrono::milliseconds limit) {
    if (buffer_.size() < size) buffer_ += raw_.read(limit, size - buffer_.size()).bytes;
    return buffer_.size() >= size;
  }

  RawClient raw_;
  std::string buffer_;
};

class KlarPhase3 : public ::testing::Test {
 protected:
  void SetUp() override { core::set_level_for("kelvarn_api", Level::debug); }
  void TearDown() override { core::reset_log_levels(); }

  // Serves one end of a socket pair with a handshake outcome for
  // `session_id` (with the session key or without); the client gets the other.
  // A message that has begun may go `progress_limit` without a byte (zero:
  // no limit), as the connection layer sets it.
  Client start(std::string session_id, bool keyed = true,
               std::chrono::milliseconds progress_limit = std::chrono::milliseconds(0)) {
    auto [server, client] = testing::stream_pair(runtime_.context());
    core::klar::HandshakeOutcome outcome;
    outcome.session_id = std::move(session_id);
    outcome.cipher = "chacha20-poly1305";
    if (keyed) outcome.session_key = kSessionKey;
    ended_ = runtime_.spawn(
        serve(std::move(server), std::move(outcome), state_, progress_limit, budget_));
    return Client(RawClient::adopt(client));
  }

  // How the loop ended.
  ConnectionOutcome ended() {
    EXPECT_EQ(ended_.wait_for(5s), std::future_status::ready);
    return ended_.get();
  }

  std::size_t count(Level level, std::string_view text) const {
    return testing::count_lines(logs_, level, kUds, text);
  }

  static asio::awaitable<ConnectionOutcome> serve(std::unique_ptr<ByteStream> stream,
                                                  core::klar::HandshakeOutcome outcome,
                                                  const FrontEnd& state,
                                                  std::chrono::milliseconds progress_limit,
                                                  std::shared_ptr<core::MemoryBudget> budget) {
    stream->set_progress_limit(progress_limit);
    if (budget) {
      stream->set_budget(budget);
      stream->set_answers(core::MemoryBudget::open_account(budget, {}));
    }
    BufferedReader reader(*stream);
    auto ended = co_await serve_klar_phase3(std::move(outcome), reader, *stream, state);
    co_await close_gracefully(*stream);  // as the server ends a connection
    co_return ended;
  }

  core::LogCapture logs_;
  // The budget the connection's messages and answers count in, if any.
  std::shared_ptr<core::MemoryBudget> budget_;
  KelvarnApiService service_;
  FrontEnd state_{service_, AuthMode::Permissive};
  testing::Runtime runtime_;  // stopped before the state goes
  std::future<ConnectionOutcome> ended_;
};

// An encrypted frame that stops arriving half way ends the connection with
// a warning once the progress limit has passed; a connection idle between
// frames is kept.
TEST_F(KlarPhase3, AStalledEncryptedFrameEndsTheConnection) {
  Client client = start("sess-stall", true, 300ms);
  client.switch_to_frames("sess-stall");
  std::this_thread::sleep_for(600ms);  // idle between frames: kept
  ASSERT_TRUE(client.send_frame(kList));
  EXPECT_EQ(client.read_frame(), kListAnswer);

  const std::string frame = seal_frame(client.keys.client_to_server, kList);
  ASSERT_TRUE(client.send(frame.substr(0, frame.size() / 2)));
  const auto outcome = ended();
  EXPECT_FALSE(outcome);
  EXPECT_EQ(count(Level::warn, "KLAR Phase 3 read error: "), 1u);
  EXPECT_TRUE(logs_.contains(Level::warn, kUds, "message not completed within the time limit"));
}

TEST_F(KlarPhase3, ANegotiationWithAClientNonceSwitchesToFrames) {
  Client client = start("sess-1");
  client.switch_to_frames("sess-1");
  EXPECT_TRUE(service_.has_klar_session("sess-1"));

  // Frames sent together are all read; a notification gets no frame.
  ASSERT_TRUE(client.send(
      seal_frame(client.keys.client_to_server, kList) +
      seal_frame(client.keys.client_to_server, request("spine.list", "null", "")) +
      seal_frame(client.keys.client_to_server, negotiate("sess-1", std::nullopt, "2"))));
  EXPECT_EQ(client.read_frame(), kListAnswer);
  const auto negotiated = client.read_frame();
  ASSERT_TRUE(negotiated);
  EXPECT_EQ(nlohmann::json::parse(*negotiated)["result"]["cipher"], "chacha20-poly1305");
  // The smallest frame carries an empty request, answered as any bad text is.
  ASSERT_TRUE(client.send_frame(""));
  EXPECT_EQ(
      client.read_frame(),
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error: invalid JSON"},"id":null})");

  client.raw().close();
  EXPECT_TRUE(ended().has_value());
  EXPECT_EQ(count(Level::debug, "KLAR Phase 3: switching to encrypted framing"), 1u);
  EXPECT_EQ(count(Level::debug, "KLAR Phase 3: client closed encrypted connection"), 1u);
  EXPECT_EQ(count(Level::warn, ""), 0u);
  // The key went with its connection.
  EXPECT_FALSE(service_.has_klar_session("sess-1"));
}

TEST_F(KlarPhase3, RefusedFramesEndTheConnectionWithoutAReply) {
  struct Case {
    std::string name;
    std::function<std::string(const ClientKeys&)> frame;
    std::string error;  // the start of the error text, as the WARN line shows it
  };
  const std::vector<Case> cases = {
      {"27-byte body", [](const ClientKeys&) { return be32(27) + std::string(27, 'x'); },
       "ipc error (read): KLAR Phase 3 frame too short: 27 bytes (need >= 28)"},
      {"sealed with the service's key",
       [](const ClientKeys& k) { return seal_frame(k.server_to_client, kList); },
       "ipc error (read): KLAR Phase 3 decrypt: "},
      {"flipped bit",
       [](const ClientKeys& k) {
         std::string frame = seal_frame(k.client_to_server, kList);
         frame[20] = static_cast<char>(frame[20] ^ 1);
         return frame;
       },
       "ipc error (read): KLAR Phase 3 decrypt: "},
      {"over 16 MiB", [](const ClientKeys&) { return be32(16777217); },
       "ipc error (read): KLAR frame too large: 16777217 bytes (max 16777216)"},
      {"body cut short", [](const ClientKeys&) { return be32(100) + std::string(50, 'x'); },
       "ipc error (read): KLAR frame body read: "},
  };
  for (const auto& c : cases) {
    Client client = start("sess-2");
    client.switch_to_frames("sess-2");
    ASSERT_TRUE(client.send(c.frame(client.keys)));
    client.raw().shutdown_write();
    const auto rest = client.raw().read(5s);
    EXPECT_EQ(rest.bytes, "") << c.name;
    EXPECT_EQ(rest.end, RawClient::End::Closed) << c.name;
    const auto outcome = ended();
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_TRUE(outcome.error().starts_with(core::ascii_lower(c.error)))
        << c.name << ": " << outcome.error();
    EXPECT_TRUE(logs_.contains(Level::warn, kUds, "KLAR Phase 3 read error: " + c.error)) << c.name;
    EXPECT_FALSE(service_.has_klar_session("sess-2")) << c.name;
  }
}

TEST_F(KlarPhase3, OnlyAFirstRequestThatIsAnsweredWithTheCipherSwitches) {
  const std::string nonce = core::crypto::base64_encode(kClientNonce);
  // A switching negotiation, were it the first request.
  const std::string later = negotiate("sess-3", nonce, "8");
  struct Case {
    std::string name;
    std::string first;
    bool keyed = true;
    bool answered = true;
  };
  const std::vector<Case> cases = {
      {"no client nonce", negotiate("sess-3", std::nullopt)},
      {"client nonce not Base64", negotiate("sess-3", "not base64!")},
      {"another method", kList},
      {"another session, answered null", negotiate("other", nonce)},
      {"batch", "[" + negotiate("sess-3", nonce) + "]"},
      {"notification", negotiate("sess-3", nonce, ""), true, false},
      // Answered with the cipher (another connection holds the key), but the
      // connection has no key of its own.
      {"keyless connection", negotiate("sess-3", nonce), false},
  };
  for (const auto& c : cases) {
    std::optional<KlarSessions::Registration> elsewhere;
    if (!c.keyed) elsewhere = service_.register_klar_session("sess-3");
    Client client = start("sess-3", c.keyed);
    ASSERT_TRUE(client.send(c.first + "\n" + later + "\n" + kList + "\n"));
    if (c.answered) {
      const std::string first = client.read_line();
      EXPECT_TRUE(first.ends_with("}\n") || first.ends_with("]\n")) << c.name << ": " << first;
    }
    const auto second = nlohmann::json::parse(client.read_line());
    EXPECT_EQ(second["id"], 8) << c.name;
    EXPECT_EQ(second["result"]["cipher"], "chacha20-poly1305") << c.name;
    EXPECT_EQ(client.read_line(), kListAnswer + "\n") << c.name;
    client.raw().close();
    EXPECT_TRUE(ended().has_value()) << c.name;
  }
  EXPECT_EQ(count(Level::debug, "KLAR Phase 3: switching"), 0u);
}

// An encrypted answer must fit one frame: one that would not is replaced by
// an error with its id, and in a batch the members after it are not run.
// The connection goes on, and every answer's memory is given back once sent.
TEST_F(KlarPhase3, AnAnswerTooLongForAFrameIsReplacedAndTheRestOfItsBatchIsNotRun) {
  budget_ = std::make_shared<core::MemoryBudget>(std::size_t{256} << 20, 0);
  const auto spine_named = [&](std::size_t size) {
    return service_.ledger()
        .create_spine(core::Did(fmt::format("did:key:k{}", size)), std::string(size, 'n'))
        ->to_string();
  };
  const std::string nine = spine_named(std::size_t{9} << 20);
  const std::string seventeen = spine_named(std::size_t{17} << 20);
  const auto get = [](const std::string& spine, std::string_view id) {
    return request("spine.get", R"({"spine_id":")" + spine + R"("})", id);
  };
  Client client = start("sess-big");
  client.switch_to_frames("sess-big");

  // Answers this long take a while under the sanitizers.
  ASSERT_TRUE(client.send_frame(get(seventeen, "1")));
  auto single = client.read_frame(60s);
  ASSERT_TRUE(single);
  const auto error = nlohmann::json::parse(*single);
  ASSERT_TRUE(error.contains("error")) << single->substr(0, 300);
  EXPECT_EQ(error["id"], 1);
  EXPECT_EQ(error["error"]["code"], -32000);
  EXPECT_TRUE(error["error"]["message"].get<std::string>().ends_with(
      " bytes exceeds the limit of 16777216 for one frame"))
      << error;

  const std::string append = request(
      "entry.append",
      R"({"spine_id":")" + nine + R"(","entry_type":{"MetadataUpdate":{"field":"f","value":"v"}}})",
      "4");
  const auto height = service_.ledger().entry_count();
  ASSERT_TRUE(client.send_frame("[" + get(nine, "2") + "," + get(nine, "3") + "," + append + "]"));
  const auto batch = client.read_frame(60s);
  ASSERT_TRUE(batch);
  const auto answers = nlohmann::json::parse(*batch);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["result"]["found"], true);
  EXPECT_EQ(answers[1]["id"], 3);
  const std::string too_long = answers[1]["error"]["message"].get<std::string>();
  EXPECT_TRUE(too_long.ends_with(" bytes exceeds the limit of 16777216 for one frame"));
  // The size the whole answer would have reached, not the member's own.
  ASSERT_TRUE(too_long.starts_with("answer of ")) << too_long;
  EXPECT_GT(std::stoull(too_long.substr(10)), std::size_t{16777216}) << too_long;
  EXPECT_EQ(answers[2]["id"], 4);
  EXPECT_EQ(answers[2]["error"]["message"],
            "batch answer exceeds the limit of 16777216 bytes; not run");
  EXPECT_EQ(service_.ledger().entry_count(), height);

  ASSERT_TRUE(client.send_frame(kList));
  EXPECT_TRUE(client.read_frame());
  EXPECT_TRUE(testing::wait_until([&] { return budget_->used() == 0; }));
  client.raw().close();
  EXPECT_TRUE(ended().has_value());
}

// A large request's memory travels with it on the encrypted channel as on
// every carrier: its frame and the values parsed from it (a text of empty
// objects parses to many times its size) count while it waits behind the
// held write lock, and are given back once its answer is made.
TEST_F(KlarPhase3, ALargeRequestsMemoryCountsWhileItWaitsForTheLock) {
  budget_ = std::make_shared<core::MemoryBudget>(std::size_t{256} << 20, 0);
  const std::string spine =
      service_.ledger().create_spine(core::Did(std::string("did:key:k")), "held")->to_string();
  std::string pad = R"(,"pad":[)";
  for (int k = 0; k < 100'000; ++k) pad += k > 0 ? ",{}" : "{}";
  pad += "]";
  Client client = start("sess-held");
  client.switch_to_frames("sess-held");
  const auto height = service_.ledger().entry_count();
  auto lock = service_.lock().try_write();
  ASSERT_TRUE(lock);
  ASSERT_TRUE(client.send_frame(request(
      "entry.append",
      R"({"spine_id":")" + spine + R"(","entry_type":{"MetadataUpdate":{"field":"f","value":"v"}})" +
          pad + "}",
      "5")));
  ASSERT_TRUE(testing::wait_until([&] { return service_.lock().has_waiters(); }, 30s));
  EXPECT_GT(budget_->used(), 20 * pad.size());
  lock.reset();
  const auto answer = client.read_frame(30s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(nlohmann::json::parse(*answer).contains("result")) << *answer;
  EXPECT_EQ(service_.ledger().entry_count(), height + 1);
  EXPECT_TRUE(testing::wait_until([&] { return budget_->used() == 0; }, 30s));
  client.raw().close();
  EXPECT_TRUE(ended().has_value());
}

TEST_F(KlarPhase3, AKeyedConnectionWithABlankFirstLineEnds) {
  Client client = start("sess-4");
  ASSERT_TRUE(client.send(" \r\n" + kList + "\n"));
  EXPECT_EQ(client.raw().read(5s).bytes, "");
  client.raw().close();
  EXPECT_TRUE(ended().has_value());
  EXPECT_FALSE(service_.has_klar_session("sess-4"));
}

}  // namespace
}  // namespace kelvarn::api
