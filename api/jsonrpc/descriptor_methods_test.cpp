// The self-description methods and "tools.call", through a real Unix-socket
// JSON-RPC server: every catalogue tool reaches its method on a small ledger
// built through the same server, the documents are the kept ones, and the
// errors of "tools.call" are its own or its method's, unchanged.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/jsonrpc/tcp_server.hpp"
#include "api/jsonrpc/uds_server.hpp"
#include "api/service/capability_document.hpp"
#include "core/descriptors/identity_document.hpp"
#include "core/descriptors/registration_payload.hpp"
#include "core/descriptors/tool_catalogue.hpp"
#include "core/json/nlohmann.hpp"
#include "core/json/writer.hpp"
#include "testing/support/jsonrpc_server.hpp"

namespace kelvarn::api {
namespace {

using json = nlohmann::json;
using testing::RawClient;
using namespace std::chrono_literals;

constexpr const char* kAlice = "did:key:alice";
constexpr const char* kBob = "did:key:bob";
constexpr const char* kGate = "did:key:gate";
constexpr const char* kSliceOnWaypoint = "0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e91";
constexpr const char* kNewSlice = "0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e92";
constexpr const char* kSession = "0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e93";
constexpr const char* kBraid = "0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e94";
constexpr const char* kUnknownSpine = "0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e90";

json metadata_update(std::string_view value) {
  return {{"MetadataUpdate", {{"field", "k"}, {"value", value}}}};
}

json custom_type() {
  return {{"Custom", {{"type_uri", "urn:x"}, {"schema_version", 2}}}};
}

json trust_registration(std::string_view gate) {
  return {{"TrustIssuerRegistration",
           {{"issuer_did", "did:key:issuer"},
            {"registering_gate", gate},
            {"trust_scope", "s"},
            {"capabilities", json::array()},
            {"expires_at", nullptr}}}};
}

json loan_terms() {
  return {{"duration_secs", 60},
          {"grace_period_secs", nullptr},
          {"auto_return", false},
          {"allowed_operations", json::array()},
          {"forbidden_operations", json::array()},
          {"allow_sublend", false},
          {"max_sublend_depth", nullptr}};
}

std::string request(std::string_view method, const json& params) {
  json r = {{"jsonrpc", "2.0"}, {"method", method}, {"id", 1}};
  if (!params.is_discarded()) r["params"] = params;
  return r.dump() + "\n";
}

// The text of the result member of a success line, as the server wrote it;
// empty for any other line.
std::string result_text(const std::string& line) {
  constexpr std::string_view head = R"({"jsonrpc":"2.0","result":)";
  constexpr std::string_view tail = ",\"id\":1}\n";
  if (!line.starts_with(head) || !line.ends_with(tail)) return {};
  return line.substr(head.size(), line.size() - head.size() - tail.size());
}

class DescriptorMethods : public testing::JsonRpcServerTest {
 protected:
  void TearDown() override {
    client_.close();
    JsonRpcServerTest::TearDown();
  }

  void start(AuthMode mode = AuthMode::Permissive) {
    ASSERT_NO_FATAL_FAILURE(start_uds({}, mode));
    client_ = connect();
    ASSERT_TRUE(client_.connected());
  }

  // One request on the kept connection; the answer line, line feed included.
  // `params` discarded: the request has no params member.
  std::string line(std::string_view method, const json& params = json(json::value_t::discarded)) {
    EXPECT_TRUE(client_.send(request(method, params)));
    return client_.read_line();
  }

  // The result of a call that must succeed.
  json ok(std::string_view method, const json& params) {
    const std::string answer = line(method, params);
    const std::string text = result_text(answer);
    EXPECT_FALSE(text.empty()) << method << " " << params.dump() << " answered " << answer;
    return text.empty() ? json() : json::parse(text);
  }

  json tool(std::string_view name, const json& arguments) {
    return json::parse(line("tools.call", {{"name", name}, {"arguments", arguments}}));
  }

  json tip_hash(std::string_view spine) {
    return ok("entry.get_tip", {{"spine_id", spine}})["tip_hash"];
  }

  RawClient client_;
};

// A small ledger, built through the server, that lets every tool succeed.
struct Ledger {
  std::string main;      // alice's spine: entries and certificates
  std::string waypoint;  // holds an anchored slice
  std::string to_seal;
  json entry_hash;
  std::string cert_to_transfer, cert_to_lend, cert_lent;
  json proof;
};

TEST_F(DescriptorMethods, EveryToolReachesItsMethod) {
  start();
  Ledger l;
  l.main = ok("spine.create", {{"name", "main"}, {"owner", kAlice}})["spine_id"].get<std::string>();
  l.waypoint = ok("spine.create", {{"name", "waypoint"}, {"owner", "did:key:way"}})["spine_id"]
                   .get<std::string>();
  l.to_seal = ok("spine.create", {{"name", "sealed"}, {"owner", "did:key:sealer"}})["spine_id"]
                  .get<std::string>();
  l.entry_hash = ok("entry.append",
                    {{"spine_id", l.main}, {"entry_type", metadata_update("a")}})["entry_hash"];
  ok("slice.anchor", {{"waypoint_spine_id", l.waypoint},
                      {"slice_id", kSliceOnWaypoint},
                      {"origin_spine_id", l.main},
                      {"committer", kAlice}});
  const auto mint = [&] {
    return ok("certificate.mint", {{"spine_id", l.main},
                                   {"cert_type", custom_type()},
                                   {"owner", kAlice},
                                   {"metadata", nullptr}})["certificate_id"]
        .get<std::string>();
  };
  l.cert_to_transfer = mint();
  l.cert_to_lend = mint();
  l.cert_lent = mint();
  ok("certificate.loan", {{"certificate_id", l.cert_lent},
                          {"lender", kAlice},
                          {"borrower", kBob},
                          {"terms", loan_terms()}});
  l.proof =
      ok("proof.generate_inclusion", {{"spine_id", l.main}, {"entry_hash", l.entry_hash}})["proof"];
  ok("anchor.publish", {{"spine_id", l.main},
                        {"anchor_target", "Bitcoin"},
                        {"tx_ref", "tx-1"},
                        {"block_height", 1},
                        {"anchor_timestamp", 2}});
  ok("bonding.ledger.store", {{"bond_id", "bond-1"}, {"data", {{"k", 1}}}});
  ok("trust.anchor", {{"entry_type", trust_registration(kGate)}});
  ASSERT_FALSE(HasFailure()) << "the ledger could not be built";

  const json some_hash = std::vector<std::uint8_t>(32, 7);
  const json prove = {{"spine_id", l.main}, {"entry_hash", l.entry_hash}};

  struct Row {
    std::string_view tool;
    std::string_view method;
    json arguments;
    // Empty: a read, whose answer must equal the method's direct answer.
    // Otherwise a write, whose result (parsed) this checks.
    std::function<void(const json&)> check;
  };
  const std::vector<Row> rows = {
      {"spine_create",
       "spine.create",
       {{"name", "t"}, {"owner", "did:key:carol"}},
       [&](const json& r) {
         EXPECT_EQ(ok("spine.get", {{"spine_id", r["spine_id"]}})["spine"]["owner"],
                   "did:key:carol");
       }},
      {"spine_get", "spine.get", {{"spine_id", l.main}}, {}},
      {"spine_list", "spine.list", json::object(), {}},
      {"spine_status", "spine.status", {{"spine_id", l.main}}, {}},
      {"spine_seal",
       "spine.seal",
       {{"spine_id", l.to_seal}, {"sealer", "did:key:sealer"}},
       [&](const json& r) {
         EXPECT_EQ(r["success"], true);
         EXPECT_EQ(r["seal_hash"], tip_hash(l.to_seal));
       }},
      {"entry_append",
       "entry.append",
       {{"spine_id", l.main}, {"entry_type", metadata_update("b")}},
       [&](const json& r) { EXPECT_EQ(r["entry_hash"], tip_hash(l.main)); }},
      {"entry_get", "entry.get", {{"spine_id", l.main}, {"entry_hash", l.entry_hash}}, {}},
      {"entry_get_tip", "entry.get_tip", {{"spine_id", l.main}}, {}},
      {"entry_list", "entry.list", {{"spine_id", l.main}}, {}},
      {"entry_append_batch",
       "entry.append_batch",
       {{"spine_id", l.main}, {"entries", {metadata_update("c"), metadata_update("d")}}},
       [&](const json& r) {
         EXPECT_EQ(r["count"], 2);
         EXPECT_EQ(r["results"][1]["entry_hash"], tip_hash(l.main));
       }},
      {"certificate_mint",
       "certificate.mint",
       {{"spine_id", l.main}, {"cert_type", custom_type()}, {"owner", "did:key:dave"}},
       [&](const json& r) {
         EXPECT_EQ(ok("certificate.get",
                      {{"certificate_id", r["certificate_id"]}})["certificate"]["owner"],
                   "did:key:dave");
       }},
      {"certificate_mint_batch",
       "certificate.mint_batch",
       {{"spine_id", l.main},
        {"items",
         {{{"cert_type", custom_type()}, {"owner", "did:key:erin"}, {"metadata", nullptr}}}}},
       [&](const json& r) {
         EXPECT_EQ(r["count"], 1);
         EXPECT_EQ(
             ok("certificate.get",
                {{"certificate_id", r["results"][0]["certificate_id"]}})["certificate"]["owner"],
             "did:key:erin");
       }},
      {"certificate_get", "certificate.get", {{"certificate_id", l.cert_to_transfer}}, {}},
      {"certificate_transfer",
       "certificate.transfer",
       {{"certificate_id", l.cert_to_transfer}, {"from", kAlice}, {"to", kBob}},
       [&](const json& r) {
         EXPECT_EQ(r["transfer_hash"], tip_hash(l.main));
         EXPECT_EQ(ok("certificate.get",
                      {{"certificate_id", l.cert_to_transfer}})["certificate"]["owner"],
                   kBob);
       }},
      {"certificate_loan",
       "certificate.loan",
       {{"certificate_id", l.cert_to_lend},
        {"lender", kAlice},
        {"borrower", kBob},
        {"terms", loan_terms()}},
       [&](const json& r) { EXPECT_EQ(r["loan_hash"], tip_hash(l.main)); }},
      {"certificate_return",
       "certificate.return",
       {{"certificate_id", l.cert_lent}, {"returner", kBob}},
       [&](const json& r) { EXPECT_EQ(r["return_hash"], tip_hash(l.main)); }},
      {"certificate_verify", "certificate.verify", {{"certificate_id", l.cert_lent}}, {}},
      {"certificate_lifecycle", "certificate.lifecycle", {{"certificate_id", l.cert_lent}}, {}},
      {"certificate_history", "certificate.history", {{"certificate_id", l.cert_lent}}, {}},
      {"slice_anchor",
       "slice.anchor",
       {{"waypoint_spine_id", l.waypoint},
        {"slice_id", kNewSlice},
        {"origin_spine_id", l.main},
        {"committer", kAlice}},
       [&](const json& r) { EXPECT_EQ(r["anchor_hash"], tip_hash(l.waypoint)); }},
      {"slice_checkout",
       "slice.checkout",
       {{"waypoint_spine_id", l.waypoint}, {"slice_id", kSliceOnWaypoint}, {"requester", kBob}},
       [&](const json& r) { EXPECT_EQ(r["checkout_hash"], tip_hash(l.waypoint)); }},
      {"proof_generate_inclusion", "proof.generate_inclusion", prove,
       [&](const json& r) {
         // A proof carries the time it was made; the rest equals a direct call.
         json direct = ok("proof.generate_inclusion", prove);
         json got = r;
         EXPECT_EQ(got["proof"].erase("timestamp"), 1u);
         direct["proof"].erase("timestamp");
         EXPECT_EQ(got, direct);
       }},
      // The method reads the proof alone; the other two are described.
      {"proof_verify_inclusion",
       "proof.verify_inclusion",
       {{"spine_id", l.main}, {"entry_hash", "00"}, {"proof", l.proof}},
       {}},
      {"session_dehydrate",
       "session.dehydrate",
       {{"spine_id", l.main}, {"session_id", kSession}, {"committer", kAlice}},
       [&](const json& r) {
         EXPECT_EQ(r["spine_id"], l.main);
         EXPECT_EQ(r["session_id"], kSession);
         EXPECT_EQ(r["committer"], kAlice);
       }},
      {"session_commit",
       "session.commit",
       {{"spine_id", l.main},
        {"session_id", kSession},
        {"session_hash", some_hash},
        {"vertex_count", 3},
        {"committer", kAlice}},
       [&](const json& r) { EXPECT_EQ(r["commit_hash"], tip_hash(l.main)); }},
      {"braid_commit",
       "braid.commit",
       {{"spine_id", l.main},
        {"braid_id", kBraid},
        {"braid_hash", some_hash},
        {"subjects", {kAlice}},
        {"committer", kAlice}},
       [&](const json& r) { EXPECT_EQ(r["commit_hash"], tip_hash(l.main)); }},
      {"anchor_publish",
       "anchor.publish",
       {{"spine_id", l.main},
        {"anchor_target", "Ethereum"},
        {"tx_ref", "tx-2"},
        {"block_height", 5},
        {"anchor_timestamp", 6}},
       [&](const json& r) { EXPECT_EQ(r["entry_hash"], tip_hash(l.main)); }},
      {"anchor_publish_batch",
       "anchor.publish_batch",
       {{"spine_ids", {l.main, l.waypoint}},
        {"anchor_target", "Bitcoin"},
        {"tx_ref", "tx-3"},
        {"block_height", 7},
        {"anchor_timestamp", 8}},
       [&](const json& r) {
         ASSERT_EQ(r["anchors"].size(), 2u);
         EXPECT_EQ(r["anchors"][1]["spine_id"], l.waypoint);
       }},
      {"anchor_verify", "anchor.verify", {{"spine_id", l.main}}, {}},
      {"bonding_ledger_store",
       "bonding.ledger.store",
       {{"bond_id", "bond-2"}, {"data", {1, "x"}}},
       [&](const json& r) {
         EXPECT_EQ(r, json({{"status", "stored"}}));
         EXPECT_EQ(ok("bonding.ledger.retrieve", {{"bond_id", "bond-2"}})["data"], json({1, "x"}));
       }},
      {"bonding_ledger_retrieve", "bonding.ledger.retrieve", {{"bond_id", "bond-1"}}, {}},
      {"bonding_ledger_list", "bonding.ledger.list", json::object(), {}},
      {"trust_anchor",
       "trust.anchor",
       {{"entry_type", trust_registration("did:key:gate2")}},
       [&](const json& r) {
         EXPECT_EQ(r["index"], 2);
         EXPECT_EQ(ok("trust.query", {{"gate_did", "did:key:gate2"}})["events"].size(), 1u);
       }},
      {"trust_query", "trust.query", {{"gate_did", kGate}}, {}},
      {"trust_event_count", "trust.event_count", json::object(), {}},
      {"health_check", "health.check", json::object(), {}},
      {"capability_list", "capabilities.list", json::object(), {}},
      {"identity_get", "identity.get", json::object(), {}},
  };

  std::set<std::string, std::less<>> seen;
  for (const json& entry : core::tools_list_document()["tools"]) {
    const std::string name = entry["name"];
    seen.insert(name);
    const auto row = std::ranges::find(rows, name, &Row::tool);
    if (row == rows.end()) {
      ADD_FAILURE() << "no row for tool " << name;
      continue;
    }
    SCOPED_TRACE(name);
    // The arguments are those the catalogue describes.
    const json& schema = entry["inputSchema"];
    for (const auto& [key, value] : row->arguments.items()) {
      EXPECT_TRUE(schema["properties"].contains(key)) << key << " is not described";
    }
    for (const json& key : schema.value("required", json::array())) {
      EXPECT_TRUE(row->arguments.contains(key)) << key << " is required";
    }
    const json answer = tool(name, row->arguments);
    if (!answer.contains("result")) {
      ADD_FAILURE() << answer.dump();
      continue;
    }
    const json& result = answer["result"];
    ASSERT_EQ(result["content"].size(), 1u) << result.dump();
    const std::string text = result["content"][0].value("text", "");
    EXPECT_EQ(result,
              (json{{"content", {{{"text", text}, {"type", "text"}}}}, {"isError", false}}));
    if (row->check) {
      // Compact, keys sorted, as the server writes every result.
      const json written = json::parse(text);
      EXPECT_EQ(text, core::json::dump(written));
      row->check(written);
    } else {
      EXPECT_EQ(text, result_text(line(row->method, row->arguments)));
    }
  }
  for (const Row& row : rows) EXPECT_TRUE(seen.contains(row.tool)) << "no tool " << row.tool;
}

// The answer line of a failed request with id 1.
std::string error_line(int code, std::string_view message) {
  const nlohmann::ordered_json envelope = {
      {"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}, {"id", 1}};
  return envelope.dump() + "\n";
}

TEST_F(DescriptorMethods, DocumentsAndStatus) {
  start();
  // Params are ignored, whatever their type.
  EXPECT_EQ(result_text(line("health", json::array({1, 2}))),
            R"({"status":"ok","vantid":"kelvarn","version":"0.9.16"})");
  EXPECT_EQ(
      result_text(line("lifecycle.status")),
      R"({"auth_mode":"permissive","status":"running","uptime_secs":0,"vantid":"kelvarn","version":"0.9.16"})");
  EXPECT_EQ(ok("capabilities.list", json::array()), capabilities_document());
  EXPECT_EQ(ok("identity.get", 5), core::identity_document());
  EXPECT_EQ(ok("tools.list", json::object()), core::tools_list_document());

  // The payload names the socket this server listens on, and this process.
  const json announced = ok("vantid.announce", json::object());
  EXPECT_EQ(announced["socket"], path_);
  EXPECT_EQ(announced["pid"], static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(announced, core::build_registration_payload(path_));

  // The TCP listener names the socket path it is given.
  TcpServerSettings settings;
  settings.socket_path = dir_.file("named.sock");
  auto tcp =
      runtime_.run(start_jsonrpc_tcp_server("127.0.0.1:0", service_, AuthMode::Enforced, settings));
  ASSERT_TRUE(tcp) << tcp.error().to_string();
  RawClient c = RawClient::tcp(tcp->local_endpoint().port());
  ASSERT_TRUE(c.connected());
  c.send(request("vantid.announce", json(json::value_t::discarded)));
  EXPECT_EQ(json::parse(result_text(c.read_line()))["socket"], settings.socket_path);
  c.send(request("lifecycle.status", json(json::value_t::discarded)));
  EXPECT_EQ(json::parse(result_text(c.read_line()))["auth_mode"], "enforced");
  c.close();
  tcp->stop();
  EXPECT_TRUE(testing::wait_until([&] { return tcp->done(); }));
}

TEST_F(DescriptorMethods, ToolCallErrors) {
  start();
  const std::string no_name = error_line(-32602, "tools.call requires 'name' string");
  const std::string no_spine_id = error_line(-32602, "invalid params: missing field `spine_id`");
  struct Case {
    json params;  // discarded: no params member
    std::string answer;
  };
  const std::vector<Case> cases = {
      {json(json::value_t::discarded), no_name},
      {json::array({"spine_list"}), no_name},
      {{{"name", 5}}, no_name},
      {{{"arguments", json::object()}}, no_name},
      // Names are matched exactly, whatever the arguments.
      {{{"name", "x"}, {"arguments", {{"a", 1}}}}, error_line(-32601, "unknown tool: x")},
      {{{"name", "spine.list"}}, error_line(-32601, "unknown tool: spine.list")},
      {{{"name", "tools_call"}}, error_line(-32601, "unknown tool: tools_call")},
      // The method's own errors, unchanged: absent and null arguments read as
      // an empty object.
      {{{"name", "spine_get"}}, no_spine_id},
      {{{"name", "spine_get"}, {"arguments", nullptr}}, no_spine_id},
      {{{"name", "entry_get_tip"}, {"arguments", {{"spine_id", kUnknownSpine}}}},
       error_line(-32000, fmt::format("spine not found: {}", kUnknownSpine))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line("tools.call", c.params), c.answer) << c.params.dump();
  }
  // Arguments of another type reach the method as they are.
  EXPECT_EQ(line("tools.call", {{"name", "spine_get"}, {"arguments", json::array({1})}}),
            line("spine.get", json::array({1})));
}

TEST_F(DescriptorMethods, EnforcedModeRefusesToolCalls) {
  start(AuthMode::Enforced);
  const std::string refused =
      error_line(-32001, R"(method "tools.call" requires authentication (auth mode: enforced))");
  // Before the name is looked at, and whether or not the tool's method is
  // public.
  EXPECT_EQ(line("tools.call", {{"name", 5}}), refused);
  EXPECT_EQ(line("tools.call", {{"name", "x"}}), refused);
  EXPECT_EQ(line("tools.call", {{"name", "identity_get"}}), refused);
  EXPECT_EQ(line("tools.call", {{"name", "spine_list"}}), refused);
  EXPECT_EQ(ok("identity.get", json::object()), core::identity_document());
  EXPECT_EQ(ok("lifecycle.status", json::object())["auth_mode"], "enforced");
}

}  // namespace
}  // namespace kelvarn::api
