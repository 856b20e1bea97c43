// The secure channel end to end: the real binary with the stand-in security
// and signing providers (their executables), and an independent KLAR client
// written in Python with its own key derivation and AEAD.

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/canonical/canonical.hpp"
#include "core/crypto/base64.hpp"
#include "core/json/nlohmann.hpp"
#include "core/json/record.hpp"
#include "core/types/entry.hpp"
#include "tests/binrpc_client.hpp"
#include "tests/process.hpp"
#include "tests/service_fixture.hpp"

namespace kelvarn::e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kSeed = "alpha family seed";
constexpr auto kPeerLimit = 10s;
constexpr auto kClientLimit = 60s;

std::string client_script() {
  return (std::filesystem::path(__FILE__).parent_path() / "klar_client.py").string();
}

// One stand-in provider, running until the test ends.
struct Peer {
  Peer(const std::vector<std::string>& argv) {
    process = std::make_unique<BackgroundProcess>(argv, Environment{});
    ready = process->wait_for_output("ready", kPeerLimit);
  }
  ~Peer() { process->stop(SIGTERM, kPeerLimit); }
  std::unique_ptr<BackgroundProcess> process;
  bool ready = false;
};

std::vector<json> parse_lines(const std::string& text) {
  std::vector<json> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    const auto line = text.substr(start, nl == std::string::npos ? nl : nl - start);
    if (!line.empty()) out.push_back(json::parse(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string request(std::uint64_t id, std::string_view method, json params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}
      .dump();
}

// A service whose family names the stand-in security provider.
class KlarService : public RunningService {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "kelvarn-peers-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    peers_dir_ = pattern;
    provider_socket_ = (peers_dir_ / "security.sock").string();
    security_ = std::make_unique<Peer>(std::vector<std::string>{
        KELVARN_SECURITY_PROVIDER, "--socket", provider_socket_, "--seed", std::string(kSeed)});
    ASSERT_TRUE(security_->ready) << security_->process->err();
    extra_env_["SYLVARCH_FAMILY_ID"] = "alpha";
    extra_env_["KLAR_PROVIDER_SOCKET"] = provider_socket_;
    extra_env_["FAMILY_SEED"] = std::string(kSeed);
    extra_env_["LOG_FILTER"] = "info,kelvarn_api::jsonrpc::uds=debug";
    RunningService::SetUp();
  }
  void TearDown() override {
    RunningService::TearDown();
    security_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(peers_dir_, ignored);
  }

  // Runs the Python client with one request per line of `requests`.
  std::vector<json> run_client(const std::vector<std::string>& flags, std::string_view seed,
                               const std::vector<std::string>& requests) {
    std::vector<std::string> argv{"/usr/bin/python3", client_script(),  "--socket", socket_,
                                  "--seed",           std::string(seed)};
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::string input;
    for (const auto& r : requests) input += r + "\n";
    const auto result = run_command(argv, input, Environment{}, kClientLimit);
    EXPECT_EQ(result.status, 0) << result.err;
    return parse_lines(result.out);
  }

  std::filesystem::path peers_dir_;
  std::string provider_socket_;
  std::unique_ptr<Peer> security_;
};

TEST_F(KlarService, EncryptedRequestsRunOnTheLedger) {
  EXPECT_NE(service_->out().find("KLAR Phase 2 active: family=alpha, provider=" + provider_socket_),
            std::string::npos);
  EXPECT_NE(service_->out().find("(KLAR required, max_conns="), std::string::npos);

  for (const bool framed : {false, true}) {
    SCOPED_TRACE(framed ? "framed hello" : "newline-delimited hello");
    const std::string owner = framed ? "did:key:framed" : "did:key:lines";
    const auto events = run_client(
        framed ? std::vector<std::string>{"--framed"} : std::vector<std::string>{}, kSeed,
        {request(1, "spine.create", {{"owner", owner}, {"name", "sealed"}}),
         // A notification is executed and answered with no frame.
         json{{"jsonrpc", "2.0"}, {"method", "health"}}.dump(),
         request(2, "spine.list", json::object()), "{not json"});
    ASSERT_EQ(events.size(), 6u) << json(events).dump();

    EXPECT_EQ(events[0]["event"], "handshake");
    EXPECT_EQ(events[0]["message"]["status"], "ok");
    EXPECT_EQ(events[0]["message"]["cipher"], "chacha20-poly1305");
    EXPECT_EQ(events[1]["event"], "negotiate");
    EXPECT_EQ(events[1]["message"]["result"]["cipher"], "chacha20-poly1305");
    EXPECT_EQ(events[1]["message"]["result"]["server_nonce"].get<std::string>().size(), 44u);

    const json& created = events[2]["message"];
    ASSERT_TRUE(created.contains("result")) << created.dump();
    EXPECT_EQ(events[3]["event"], "sent_notification");
    const json& listed = events[4]["message"];
    EXPECT_EQ(listed["id"], 2);
    bool found = false;
    for (const auto& id : listed["result"]["spine_ids"]) {
      found = found || id == created["result"]["spine_id"];
    }
    EXPECT_TRUE(found) << listed.dump();
    EXPECT_EQ(events[5]["message"]["error"]["code"], -32700);

    // What was done through the encrypted channel is on the ledger for
    // everyone.
    LineClient plain(socket_);
    const json got = plain.call("spine.get", {{"spine_id", created["result"]["spine_id"]}});
    EXPECT_EQ(got["result"]["found"], true) << got.dump();
  }
}

TEST_F(KlarService, RefusedAndTamperedConnectionsEnd) {
  // A client that cannot prove the family seed is refused by the provider.
  const auto refused = run_client({}, "another seed", {});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["message"],
            (json{{"error", "handshake_failed"}, {"reason", "family_verification"}}));

  // A frame that fails authentication ends the connection, answered or not.
  const auto tampered = run_client(
      {"--tamper-last"}, kSeed,
      {request(1, "spine.list", json::object()), request(2, "spine.list", json::object())});
  ASSERT_EQ(tampered.size(), 4u) << json(tampered).dump();
  EXPECT_EQ(tampered[2]["event"], "response");
  EXPECT_EQ(tampered[3]["event"], "closed");
  EXPECT_TRUE(service_->wait_for_output("KLAR Phase 3 read error: ", kPeerLimit));

  // Plain clients are still served.
  LineClient plain(socket_);
  EXPECT_TRUE(plain.call("spine.list", json::object()).contains("result"));
}

TEST_F(KlarService, BrokenProvidersFailOnlyTheHandshake) {
  for (const std::string mode : {"garbage", "close-mid-reply", "silent"}) {
    SCOPED_TRACE(mode);
    // The provider is looked up again for every handshake.
    security_.reset();
    security_ = std::make_unique<Peer>(
        std::vector<std::string>{KELVARN_SECURITY_PROVIDER, "--socket", provider_socket_, "--seed",
                                 std::string(kSeed), "--mode", mode});
    ASSERT_TRUE(security_->ready);
    BackgroundProcess client(
        {"/usr/bin/python3", client_script(), "--socket", socket_, "--seed", std::string(kSeed)},
        Environment{});
    // Meanwhile everyone else is served.
    LineClient plain(socket_);
    EXPECT_TRUE(plain.call("spine.list", json::object()).contains("result"));
    ASSERT_EQ(client.wait(kClientLimit), 0) << client.err();
    const auto events = parse_lines(client.out());
    ASSERT_EQ(events.size(), 1u) << client.out();
    EXPECT_EQ(events[0]["event"], "closed");
  }
  EXPECT_TRUE(service_->wait_for_output("KLAR provider klar.session.create: read timeout (10s)",
                                        kPeerLimit));
}

// Verifies `signature` (Base64) over `message` with a raw Ed25519 public key
// (Base64).
bool ed25519_verifies(std::string_view public_key, const std::vector<std::uint8_t>& message,
                      std::string_view signature) {
  const auto key = core::crypto::base64_decode(public_key);
  const auto sig = core::crypto::base64_decode(signature);
  if (!key || !sig) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestVerify(ctx, sig->data(), sig->size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// A service that signs through the stand-in signing provider.
class SigningService : public RunningService {
 protected:
  void start(const std::vector<std::string>& provider_flags, Environment env = {}) {
    std::string pattern = testing::TempDir() + "kelvarn-signer-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    peers_dir_ = pattern;
    const std::string socket = (peers_dir_ / "signer.sock").string();
    std::vector<std::string> argv{KELVARN_SIGNING_PROVIDER, "--socket", socket, "--seed",
                                  std::string(kSeed)};
    argv.insert(argv.end(), provider_flags.begin(), provider_flags.end());
    signer_ = std::make_unique<Peer>(argv);
    ASSERT_TRUE(signer_->ready) << signer_->process->err();
    const std::string out = signer_->process->out();
    const auto at = out.find("ready ");
    public_key_ = out.substr(at + 6, out.find('\n', at) - at - 6);
    extra_env_ = std::move(env);
    extra_env_["SPIREX_SIGNER_SOCKET"] = socket;
    RunningService::SetUp();
  }
  void SetUp() override {}
  void TearDown() override {
    RunningService::TearDown();
    signer_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(peers_dir_, ignored);
  }

  json create_spine(LineClient& client, std::string_view owner) {
    const json created = client.call("spine.create", {{"owner", owner}, {"name", "signed"}});
    return created["result"]["spine_id"];
  }

  std::filesystem::path peers_dir_;
  std::unique_ptr<Peer> signer_;
  std::string public_key_;
};

TEST_F(SigningService, AppendedEntriesAndSessionCommitsAreSigned) {
  // Strict mode: every call to the provider first proves the family seed.
  start({}, {{"KLAR_STRICT_MODE", "1"}, {"FAMILY_SEED", std::string(kSeed)}});
  LineClient client(socket_);
  const json spine = create_spine(client, "did:key:signed");
  const json appended =
      client.call("entry.append",
                  {{"spine_id", spine},
                   {"entry_type", {{"MetadataUpdate", {{"field", "note"}, {"value", "signed"}}}}}});
  ASSERT_TRUE(appended.contains("result")) << appended.dump();

  const json got = client.call(
      "entry.get", {{"spine_id", spine}, {"entry_hash", appended["result"]["entry_hash"]}});
  ASSERT_EQ(got["result"]["found"], true) << got.dump();
  json entry_form = got["result"]["entry"];
  json& metadata = entry_form["metadata"];
  const std::string signature = metadata.value("spirex_signature", "");
  EXPECT_EQ(metadata["spirex_signature_alg"], "ed25519");

  // The signature covers the entry as it was before the two keys went in.
  metadata.erase("spirex_signature");
  metadata.erase("spirex_signature_alg");
  const auto entry = core::json::read_json_value<core::Entry>(entry_form);
  ASSERT_TRUE(entry) << entry.error().message;
  const auto signed_bytes = core::to_canonical_bytes(*entry);
  ASSERT_TRUE(signed_bytes);
  EXPECT_TRUE(ed25519_verifies(public_key_, *signed_bytes, signature));

  const json committed =
      client.call("session.commit", {{"spine_id", spine},
                                     {"session_id", "0190f0e8-0000-7000-8000-000000000001"},
                                     {"session_hash", std::string(64, 'a')},
                                     {"vertex_count", 3},
                                     {"committer", "did:key:signed"}});
  ASSERT_TRUE(committed.contains("result")) << committed.dump();
  EXPECT_TRUE(committed["result"].contains("spirex_signature")) << committed.dump();
}

TEST_F(SigningService, SilentProviderFailsTheAppendAtTheDeadline) {
  start({"--mode", "silent"});
  LineClient writer(socket_);
  const json spine = create_spine(writer, "did:key:silent");
  const auto started = std::chrono::steady_clock::now();
  writer.send(
      request(2, "entry.append",
              {{"spine_id", spine},
               {"entry_type", {{"MetadataUpdate", {{"field", "note"}, {"value", "lost"}}}}}}) +
      "\n");
  // A read that arrives meanwhile waits for the append and is then served.
  std::this_thread::sleep_for(500ms);
  LineClient reader(socket_);
  const json listed = reader.call("spine.list", json::object());
  EXPECT_TRUE(listed.contains("result"));
  const json failed = json::parse(writer.read_line());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
  EXPECT_EQ(failed["error"]["message"],
            "transport error: read: crypto provider crypto.sign_ed25519: read timeout (10s)");
}

// Appends queued behind a silent provider each wait their own deadline under
// the write lock, but readers are let in between them: a read waits for one
// deadline, not one per queued append, and the health check gives up at its
// own limit.
TEST_F(SigningService, SilentProviderHoldsReadsForOneDeadlineNotOnePerQueuedAppend) {
  constexpr int kAppends = 3;
  start({"--mode", "silent"});
  LineClient setup(socket_);
  const json spine = create_spine(setup, "did:key:queued");
  std::vector<std::unique_ptr<LineClient>> writers;
  for (int k = 0; k < kAppends; ++k) {
    writers.push_back(std::make_unique<LineClient>(socket_));
    writers.back()->send(
        request(10 + k, "entry.append",
                {{"spine_id", spine},
                 {"entry_type", {{"MetadataUpdate", {{"field", "note"}, {"value", "queued"}}}}}}) +
        "\n");
    std::this_thread::sleep_for(50ms);  // in this order on the write path
  }
  std::this_thread::sleep_for(500ms);
  const auto asked = std::chrono::steady_clock::now();
  LineClient health(socket_);
  health.send(request(3, "health.check", json::object()) + "\n");
  LineClient reader(socket_);
  const json listed = reader.call("spine.list", json::object());
  const auto read_after = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(listed.contains("result")) << listed.dump();
  // One deadline (10 s) and a margin for a loaded machine, not kAppends of them.
  EXPECT_LT(read_after, 16s);
  const json checked = json::parse(health.read_line());
  EXPECT_EQ(checked["result"]["status"]["Unhealthy"]["reason"], "storage check timed out")
      << checked.dump();

  for (auto& writer : writers) {
    const json failed = json::parse(writer->read_line());
    EXPECT_EQ(failed["error"]["message"],
              "transport error: read: crypto provider crypto.sign_ed25519: read timeout (10s)");
  }
}

// Binary-RPC appends queued behind a silent provider take every write place
// of both binary-RPC listeners (two connections a listener, 100 appends
// each: 100 hold a place, 100 wait for one). A read on either listener, or
// on a connection that negotiated the binary RPC, still waits for one
// provider deadline at most, as on JSON-RPC, and not for the appends.
TEST_F(SigningService, BinaryRpcReadsDoNotWaitBehindStuckAppends) {
  using binrpc::ojson;
  const std::uint16_t port = free_port();
  // The JSON-RPC TCP listener that comes with it gets a free port too, not
  // the default one, which another process may hold.
  extra_args_ = {"--binrpc-port", std::to_string(port), "--port", std::to_string(free_port()),
                 "--bind-address", "127.0.0.1"};
  start({"--mode", "silent"});
  LineClient setup(socket_);
  const std::string spine = create_spine(setup, "did:key:stuck").get<std::string>();
  const auto connect = [&](bool over_tcp) {
    return binrpc::connect_retrying(
        [&] {
          return over_tcp ? binrpc::Client::tcp(port) : binrpc::Client::unix_socket(binrpc_socket_);
        },
        kServiceLimit);
  };

  std::vector<binrpc::Client> writers;
  std::uint64_t id = 0;
  for (int k = 0; k < 4; ++k) {
    binrpc::Client& writer = writers.emplace_back(connect(k < 2));
    ASSERT_TRUE(writer.connected());
    std::string appends;
    for (int n = 0; n < 100; ++n) {
      const ojson append = {
          {"spine_id", spine},
          {"entry_type", {{"MetadataUpdate", {{"field", "note"}, {"value", "stuck"}}}}}};
      appends += binrpc::frame(
          binrpc::request(++id, "AppendEntry", append, binrpc::Deadline{600, 0}).dump());
    }
    ASSERT_TRUE(writer.send_raw(appends));
  }
  std::this_thread::sleep_for(1s);  // the appends reach their places

  binrpc::Client negotiated = binrpc::Client::unix_socket(socket_);
  ASSERT_TRUE(negotiated.negotiate(kServiceLimit));
  std::vector<std::pair<const char*, binrpc::Client>> readers;
  readers.emplace_back("TCP", connect(true));
  readers.emplace_back("Unix socket", connect(false));
  readers.emplace_back("negotiated", std::move(negotiated));
  for (auto& [carrier, reader] : readers) {
    ASSERT_TRUE(
        reader.send(binrpc::request(1, "ListSpines", ojson::object(), binrpc::Deadline{60, 0})))
        << carrier;
  }
  // One provider deadline (10 s) and a wide margin; the appends would hold
  // a read for many deadlines.
  for (auto& [carrier, reader] : readers) {
    const binrpc::Received got = reader.read_frame(25s);
    ASSERT_EQ(got.status, binrpc::ReadStatus::Frame) << carrier;
    const auto answer = binrpc::parse_response(got.payload);
    ASSERT_TRUE(answer) << carrier << ": " << answer.error();
    EXPECT_EQ(answer->variant, "ListSpines") << carrier;
    EXPECT_TRUE(answer->result.contains("Ok")) << carrier << ": " << answer->result.dump();
  }
}

TEST_F(SigningService, BrokenProvidersFailTheAppendAtOnce) {
  start({"--mode", "garbage"});
  LineClient client(socket_);
  const json spine = create_spine(client, "did:key:garbage");
  const json failed = client.call(
      "entry.append", {{"spine_id", spine},
                       {"entry_type", {{"MetadataUpdate", {{"field", "note"}, {"value", "x"}}}}}});
  EXPECT_TRUE(failed["error"]["message"].get<std::string>().starts_with(
      "transport error: invalid_json: crypto provider crypto.sign_ed25519 response parse: "))
      << failed.dump();
  // Nothing was appended.
  const json status = client.call("spine.status", {{"spine_id", spine}});
  EXPECT_EQ(status["result"]["entry_count"], 1) << status.dump();
}

}  // namespace
}  // namespace kelvarn::e2e
