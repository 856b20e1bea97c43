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
#include "testing/support/json_text.hpp"
#include "testing/support/jsonrpc_server.hpp"

namespace kelvarn::api {
namespace {

using json = nlohmann::json;
using testing::json_of;
using testing::RawClient;
using namespace std::chrono_literals;

// Fixed identities and caller-chosen ids; kUnknownSpine is never created, so a lookup of it fails
// with "spine not found".
constexpr const char* kAlice = "did:key:alice";
constexpr const char* kBob = "did:key:bob";
constexpr const char* kGate = "did:key:gate";
constexpr const char* kSliceOnWaypoint = "0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e91";
constexpr const char* kNewSlice = "0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e92";
constexpr const char* kSession = "0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e93";
constexpr const char* kBraid = "0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e94";
constexpr const char* kUnknownSpine = "0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e90";

// An entry type for entry.append or entry.append_batch that sets field k to the given value.
json metadata_update(std::string_view value) {
  return json_of(R"({"MetadataUpdate":{"field":"k","value":$1}})", {value});
}

json custom_type() {
  return json_of(R"({"Custom":{"schema_version":2,"type_uri":"urn:x"}})");
}

// A trust registration naming `gate` as registering gate, so a trust.query for that gate DID can
// find it.
json trust_registration(std::string_view gate) {
  return json_of(R"({"TrustIssuerRegistration":{"capabilities":[],"expires_at":null,)"
                 R"("issuer_did":"did:key:issuer","registering_gate":$1,"trust_scope":"s"}})",
                 {gate});
}

// Loan terms with every optional limit null and a 60-second duration, accepted by
// certificate.loan.
json loan_terms() {
  return json_of(R"({"allow_sublend":false,"allowed_operations":[],"auto_return":false,)"
                 R"("duration_secs":60,"forbidden_operations":[],"grace_period_secs":null,)"
                 R"("max_sublend_depth":null})");
}

// The request with id 1, as dump() writes it: keys sorted, no params member
// when `params` is discarded.
std::string request(std::string_view method, const json& params) {
  // Members are written in sorted order, id, jsonrpc, method, params, so the text matches what
  // dump() gives for the same request.
  std::string text = R"({"id":1,"jsonrpc":"2.0","method":)";
  core::json::append_json_string(text, method);
  // The discarded value marks "no params member", which leaves null free to be sent as an actual
  // params value.
  if (!params.is_discarded()) {
    text += R"(,"params":)";
    text += core::json::dump(params);
  }
  return text + "}\n";
}

// The text of the result member of a success line, as the server wrote it;
// empty for any other line.
std::string result_text(const std::string& line) {
  constexpr std::string_view head = R"({"jsonrpc":"2.0","result":)";
  constexpr std::string_view tail = ",\"id\":1}\n";
  // Matching is on exact text, so a success with another id, an error line or members in another
  // order all yield empty, which callers treat as a failure.
  if (!line.starts_with(head) || !line.ends_with(tail)) return {};
  // For the line {"jsonrpc":"2.0","result":{"a":1},"id":1} followed by a line feed this returns
  // {"a":1}.
  return line.substr(head.size(), line.size() - head.size() - tail.size());
}

class DescriptorMethods : public testing::JsonRpcServerTest {
 protected:
  // The client closes first, then the base class shuts the server down.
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
    // One send followed by one read, so requests on the kept connection never overlap and each
    // answer belongs to the request just sent.
    EXPECT_TRUE(client_.send(request(method, params)));
    return client_.read_line();
  }

  // The result of a call that must succeed.
  json ok(std::string_view method, const json& params) {
    const std::string answer = line(method, params);
    const std::string text = result_text(answer);
    // On a failed call the failure is recorded and a null json is returned in place of a result.
    EXPECT_FALSE(text.empty()) << method << " " << params.dump() << " answered " << answer;
    return text.empty() ? json() : json_of(text);
  }

  json tool(std::string_view name, const json& arguments) {
    // Parses the whole answer line, so callers can see either its result member or its error
    // member.
    return json_of(line("tools.call", json_of(R"({"arguments":$1,"name":$2})", {arguments, name})));
  }

  json tip_hash(std::string_view spine) {
    // Hash of the spine's newest entry; write checks compare against it to show the write became
    // the tip.
    return ok("entry.get_tip", json_of(R"({"spine_id":$1})", {spine}))["tip_hash"];
  }

  RawClient client_;
};

// A small ledger, built through the server, that lets every tool succeed.
struct Ledger {
  std::string main;      // alice's spine: entries and certificates
  std::string waypoint;  // holds an anchored slice
  // A spine used only by the spine_seal row.
  std::string to_seal;
  json entry_hash;
  // Three certificates on main: the first is transferred by its row, the second lent by its row,
  // the third is already lent in setup so certificate_return can give it back.
  std::string cert_to_transfer, cert_to_lend, cert_lent;
  // The inclusion proof from setup, passed to the proof_verify_inclusion row.
  json proof;
};

// Calls every catalogue tool through tools.call on the built ledger: a read must return the same
// text as calling its method directly, and a write is checked by its row's function. Rows run in
// the catalogue's order, not in the order of this vector.
TEST_F(DescriptorMethods, EveryToolReachesItsMethod) {
  start();
  Ledger l;
  const auto create_spine = [&](std::string_view name, std::string_view owner) {
    return ok("spine.create", json_of(R"({"name":$1,"owner":$2})", {name, owner}))["spine_id"]
        .get<std::string>();
  };
  l.main = create_spine("main", kAlice);
  l.waypoint = create_spine("waypoint", "did:key:way");
  l.to_seal = create_spine("sealed", "did:key:sealer");
  l.entry_hash = ok("entry.append", json_of(R"({"entry_type":$1,"spine_id":$2})",
                                            {metadata_update("a"), l.main}))["entry_hash"];
  // Anchors kSliceOnWaypoint so the slice_checkout row has a slice to check out; the slice_anchor
  // row uses kNewSlice.
  ok("slice.anchor", json_of(R"({"committer":$1,"origin_spine_id":$2,"slice_id":$3,)"
                             R"("waypoint_spine_id":$4})",
                             {kAlice, l.main, kSliceOnWaypoint, l.waypoint}));
  const auto mint = [&] {
    return ok("certificate.mint",
              json_of(R"({"cert_type":$1,"metadata":null,"owner":$2,"spine_id":$3})",
                      {custom_type(), kAlice, l.main}))["certificate_id"]
        .get<std::string>();
  };
  l.cert_to_transfer = mint();
  l.cert_to_lend = mint();
  l.cert_lent = mint();
  // Lends cert_lent to bob now, so the certificate_return row, with bob as returner, ends an
  // existing loan.
  ok("certificate.loan", json_of(R"({"borrower":$1,"certificate_id":$2,"lender":$3,"terms":$4})",
                                 {kBob, l.cert_lent, kAlice, loan_terms()}));
  const json prove = json_of(R"({"entry_hash":$1,"spine_id":$2})", {l.entry_hash, l.main});
  l.proof = ok("proof.generate_inclusion", prove)["proof"];
  // Publishes an anchor for main during setup, before the anchor rows run.
  ok("anchor.publish", json_of(R"({"anchor_target":"Bitcoin","anchor_timestamp":2,)"
                               R"("block_height":1,"spine_id":$1,"tx_ref":"tx-1"})",
                               {l.main}));
  // bond-1 is what the bonding_ledger_retrieve row reads back.
  ok("bonding.ledger.store", json_of(R"({"bond_id":"bond-1","data":{"k":1}})"));
  // An event registered by kGate, which the trust_query row asks for.
  ok("trust.anchor", json_of(R"({"entry_type":$1})", {trust_registration(kGate)}));
  // Stops the test before any tool is called if any setup call failed.
  ASSERT_FALSE(HasFailure()) << "the ledger could not be built";

  // 32 bytes of 7.
  const json some_hash =
      json_of("[7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7]");

  // One tool, the method it must reach, arguments valid for both, and an optional check.
  struct Row {
    std::string_view tool;
    std::string_view method;
    json arguments;
    // Empty: a read, whose answer must equal the method's direct answer.
    // Otherwise a write, whose result (parsed) this checks.
    std::function<void(const json&)> check;
  };
  const std::vector<Row> rows = {
      {"spine_create", "spine.create", json_of(R"({"name":"t","owner":"did:key:carol"})"),
       [&](const json& r) {
         // The tool's new spine is read back directly and must carry the requested owner.
         EXPECT_EQ(
             ok("spine.get", json_of(R"({"spine_id":$1})", {r["spine_id"]}))["spine"]["owner"],
             "did:key:carol");
       }},
      {"spine_get", "spine.get", json_of(R"({"spine_id":$1})", {l.main}), {}},
      {"spine_list", "spine.list", json::object(), {}},
      {"spine_status", "spine.status", json_of(R"({"spine_id":$1})", {l.main}), {}},
      {"spine_seal", "spine.seal",
       json_of(R"({"sealer":"did:key:sealer","spine_id":$1})", {l.to_seal}),
       [&](const json& r) {
         EXPECT_EQ(r["success"], true);
         // Sealing appends a seal entry whose hash becomes the sealed spine's tip.
         EXPECT_EQ(r["seal_hash"], tip_hash(l.to_seal));
       }},
      {"entry_append", "entry.append",
       json_of(R"({"entry_type":$1,"spine_id":$2})", {metadata_update("b"), l.main}),
       [&](const json& r) { EXPECT_EQ(r["entry_hash"], tip_hash(l.main)); }},
      {"entry_get", "entry.get", prove, {}},
      {"entry_get_tip", "entry.get_tip", json_of(R"({"spine_id":$1})", {l.main}), {}},
      {"entry_list", "entry.list", json_of(R"({"spine_id":$1})", {l.main}), {}},
      {"entry_append_batch", "entry.append_batch",
       json_of(R"({"entries":[$1,$2],"spine_id":$3})",
               {metadata_update("c"), metadata_update("d"), l.main}),
       [&](const json& r) {
         EXPECT_EQ(r["count"], 2);
         // The second of the two batch results is the tip, so the entries are appended in the
         // order given.
         EXPECT_EQ(r["results"][1]["entry_hash"], tip_hash(l.main));
       }},
      {"certificate_mint", "certificate.mint",
       json_of(R"({"cert_type":$1,"owner":"did:key:dave","spine_id":$2})", {custom_type(), l.main}),
       [&](const json& r) {
         // The minted certificate, read back directly, has the requested owner.
         EXPECT_EQ(ok("certificate.get", json_of(R"({"certificate_id":$1})",
                                                 {r["certificate_id"]}))["certificate"]["owner"],
                   "did:key:dave");
       }},
      {"certificate_mint_batch", "certificate.mint_batch",
       json_of(R"({"items":[{"cert_type":$1,"metadata":null,"owner":"did:key:erin"}],)"
               R"("spine_id":$2})",
               {custom_type(), l.main}),
       [&](const json& r) {
         EXPECT_EQ(r["count"], 1);
         EXPECT_EQ(ok("certificate.get",
                      json_of(R"({"certificate_id":$1})",
                              {r["results"][0]["certificate_id"]}))["certificate"]["owner"],
                   "did:key:erin");
       }},
      {"certificate_get",
       "certificate.get",
       json_of(R"({"certificate_id":$1})", {l.cert_to_transfer}),
       {}},
      {"certificate_transfer", "certificate.transfer",
       json_of(R"({"certificate_id":$1,"from":$2,"to":$3})", {l.cert_to_transfer, kAlice, kBob}),
       [&](const json& r) {
         // The transfer is recorded on main and the certificate's owner becomes bob.
         EXPECT_EQ(r["transfer_hash"], tip_hash(l.main));
         EXPECT_EQ(ok("certificate.get", json_of(R"({"certificate_id":$1})",
                                                 {l.cert_to_transfer}))["certificate"]["owner"],
                   kBob);
       }},
      {"certificate_loan", "certificate.loan",
       json_of(R"({"borrower":$1,"certificate_id":$2,"lender":$3,"terms":$4})",
               {kBob, l.cert_to_lend, kAlice, loan_terms()}),
       [&](const json& r) { EXPECT_EQ(r["loan_hash"], tip_hash(l.main)); }},
      {"certificate_return", "certificate.return",
       json_of(R"({"certificate_id":$1,"returner":$2})", {l.cert_lent, kBob}),
       [&](const json& r) { EXPECT_EQ(r["return_hash"], tip_hash(l.main)); }},
      {"certificate_verify",
       "certificate.verify",
       json_of(R"({"certificate_id":$1})", {l.cert_lent}),
       {}},
      {"certificate_lifecycle",
       "certificate.lifecycle",
       json_of(R"({"certificate_id":$1})", {l.cert_lent}),
       {}},
      {"certificate_history",
       "certificate.history",
       json_of(R"({"certificate_id":$1})", {l.cert_lent}),
       {}},
      {"slice_anchor", "slice.anchor",
       json_of(R"({"committer":$1,"origin_spine_id":$2,"slice_id":$3,"waypoint_spine_id":$4})",
               {kAlice, l.main, kNewSlice, l.waypoint}),
       [&](const json& r) { EXPECT_EQ(r["anchor_hash"], tip_hash(l.waypoint)); }},
      {"slice_checkout", "slice.checkout",
       json_of(R"({"requester":$1,"slice_id":$2,"waypoint_spine_id":$3})",
               {kBob, kSliceOnWaypoint, l.waypoint}),
       [&](const json& r) { EXPECT_EQ(r["checkout_hash"], tip_hash(l.waypoint)); }},
      {"proof_generate_inclusion", "proof.generate_inclusion", prove,
       [&](const json& r) {
         // A proof carries the time it was made; the rest equals a direct call.
         json direct = ok("proof.generate_inclusion", prove);
         json got = r;
         // erase returns how many keys it removed, so 1 proves the tool's proof carried a
         // timestamp.
         EXPECT_EQ(got["proof"].erase("timestamp"), 1u);
         direct["proof"].erase("timestamp");
         EXPECT_EQ(got, direct);
       }},
      // The method reads the proof alone; the other two are described.
      {"proof_verify_inclusion",
       "proof.verify_inclusion",
       json_of(R"({"entry_hash":"00","proof":$1,"spine_id":$2})", {l.proof, l.main}),
       {}},
      {"session_dehydrate", "session.dehydrate",
       json_of(R"({"committer":$1,"session_id":$2,"spine_id":$3})", {kAlice, kSession, l.main}),
       [&](const json& r) {
         // The dehydrate answer echoes the spine, session and committer it was given.
         EXPECT_EQ(r["spine_id"], l.main);
         EXPECT_EQ(r["session_id"], kSession);
         EXPECT_EQ(r["committer"], kAlice);
       }},
      {"session_commit", "session.commit",
       json_of(R"({"committer":$1,"session_hash":$2,"session_id":$3,"spine_id":$4,)"
               R"("vertex_count":3})",
               {kAlice, some_hash, kSession, l.main}),
       [&](const json& r) { EXPECT_EQ(r["commit_hash"], tip_hash(l.main)); }},
      {"braid_commit", "braid.commit",
       json_of(R"({"braid_hash":$1,"braid_id":$2,"committer":$3,"spine_id":$4,"subjects":[$3]})",
               {some_hash, kBraid, kAlice, l.main}),
       [&](const json& r) { EXPECT_EQ(r["commit_hash"], tip_hash(l.main)); }},
      {"anchor_publish", "anchor.publish",
       json_of(R"({"anchor_target":"Ethereum","anchor_timestamp":6,"block_height":5,)"
               R"("spine_id":$1,"tx_ref":"tx-2"})",
               {l.main}),
       [&](const json& r) { EXPECT_EQ(r["entry_hash"], tip_hash(l.main)); }},
      {"anchor_publish_batch", "anchor.publish_batch",
       json_of(R"({"anchor_target":"Bitcoin","anchor_timestamp":8,"block_height":7,)"
               R"("spine_ids":[$1,$2],"tx_ref":"tx-3"})",
               {l.main, l.waypoint}),
       [&](const json& r) {
         // A failed ASSERT here returns only from this check function, not from the test.
         ASSERT_EQ(r["anchors"].size(), 2u);
         EXPECT_EQ(r["anchors"][1]["spine_id"], l.waypoint);
       }},
      {"anchor_verify", "anchor.verify", json_of(R"({"spine_id":$1})", {l.main}), {}},
      {"bonding_ledger_store", "bonding.ledger.store",
       json_of(R"({"bond_id":"bond-2","data":[1,"x"]})"),
       [&](const json& r) {
         // The stored data comes back unchanged, an array of a number and a string.
         EXPECT_EQ(r, json_of(R"({"status":"stored"})"));
         EXPECT_EQ(ok("bonding.ledger.retrieve", json_of(R"({"bond_id":"bond-2"})"))["data"],
                   json_of(R"([1,"x"])"));
       }},
      {"bonding_ledger_retrieve",
       "bonding.ledger.retrieve",
       json_of(R"({"bond_id":"bond-1"})"),
       {}},
      {"bonding_ledger_list", "bonding.ledger.list", json::object(), {}},
      {"trust_anchor", "trust.anchor",
       json_of(R"({"entry_type":$1})", {trust_registration("did:key:gate2")}),
       [&](const json& r) {
         EXPECT_EQ(r["index"], 2);
         // The setup event was registered by kGate, so exactly one event for the new gate DID
         // shows the query filters by registering gate.
         EXPECT_EQ(ok("trust.query", json_of(R"({"gate_did":"did:key:gate2"})"))["events"].size(),
                   1u);
       }},
      {"trust_query", "trust.query", json_of(R"({"gate_did":$1})", {kGate}), {}},
      {"trust_event_count", "trust.event_count", json::object(), {}},
      {"health_check", "health.check", json::object(), {}},
      {"capability_list", "capabilities.list", json::object(), {}},
      {"identity_get", "identity.get", json::object(), {}},
  };

  // std::less<> enables heterogeneous lookup, so the string_view row names can be looked up
  // without building strings.
  std::set<std::string, std::less<>> seen;
  for (const json& entry : core::tools_list_document()["tools"]) {
    const std::string name = entry["name"];
    seen.insert(name);
    // Finds the row by projecting each Row onto its tool name.
    const auto row = std::ranges::find(rows, name, &Row::tool);
    if (row == rows.end()) {
      ADD_FAILURE() << "no row for tool " << name;
      continue;
    }
    // Every failure below names the tool being checked.
    SCOPED_TRACE(name);
    // The arguments are those the catalogue describes.
    const json& schema = entry["inputSchema"];
    // Every argument key must be a described property, and every required property must be
    // present, so each row is also a valid sample of its tool's schema.
    for (const auto& [key, value] : row->arguments.items()) {
      EXPECT_TRUE(schema["properties"].contains(key)) << key << " is not described";
    }
    for (const json& key : schema.value("required", json::array())) {
      EXPECT_TRUE(row->arguments.contains(key)) << key << " is required";
    }
    // The answer line is parsed whole; an error member instead of a result is reported and the
    // next tool is tried.
    const json answer = tool(name, row->arguments);
    if (!answer.contains("result")) {
      ADD_FAILURE() << answer.dump();
      continue;
    }
    const json& result = answer["result"];
    // Aborts the whole test if the tool result does not hold exactly one content item.
    ASSERT_EQ(result["content"].size(), 1u) << result.dump();
    const std::string text = result["content"][0].value("text", "");
    // The result must be exactly one text item with isError false, with nothing else in it.
    EXPECT_EQ(result,
              json_of(R"({"content":[{"text":$1,"type":"text"}],"isError":false})", {text}));
    if (row->check) {
      // Compact, keys sorted, as the server writes every result.
      const json written = json_of(text);
      // The text must equal the re-dumped form of its own parse, so the server wrote it compact
      // with keys sorted.
      EXPECT_EQ(text, core::json::dump(written));
      row->check(written);
    } else {
      // A read's text must equal the direct call's result text, so tools.call passes the method's
      // result on unchanged.
      EXPECT_EQ(text, result_text(line(row->method, row->arguments)));
    }
  }
  // Every row must also name a catalogue tool, so the rows and the catalogue list the same tools.
  for (const Row& row : rows) EXPECT_TRUE(seen.contains(row.tool)) << "no tool " << row.tool;
}

// The answer line of a failed request with id 1.
std::string error_line(int code, std::string_view message) {
  // Doubled braces are literal in fmt; for code -32602 the line starts
  // {"jsonrpc":"2.0","error":{"code":-32602,"message": followed by the quoted message and
  // },"id":1} with a line feed.
  std::string line = fmt::format(R"({{"jsonrpc":"2.0","error":{{"code":{},"message":)", code);
  core::json::append_json_string(line, message);
  return line + R"(},"id":1})" + "\n";
}

TEST_F(DescriptorMethods, DocumentsAndStatus) {
  start();
  // Params are ignored, whatever their type.
  EXPECT_EQ(result_text(line("health", json_of("[1,2]"))),
            R"({"status":"ok","vantid":"kelvarn","version":"0.9.16"})");
  EXPECT_EQ(
      result_text(line("lifecycle.status")),
      R"({"auth_mode":"permissive","status":"running","uptime_secs":0,"vantid":"kelvarn","version":"0.9.16"})");
  // Params of any type, here an array and a number, are accepted by these document methods.
  EXPECT_EQ(ok("capabilities.list", json::array()), capabilities_document());
  EXPECT_EQ(ok("identity.get", json_of("5")), core::identity_document());
  EXPECT_EQ(ok("tools.list", json::object()), core::tools_list_document());

  // The payload names the socket this server listens on, and this process.
  const json announced = ok("vantid.announce", json::object());
  // path_ is the socket path of the UDS server started by this fixture.
  EXPECT_EQ(announced["socket"], path_);
  EXPECT_EQ(announced["pid"], static_cast<std::uint32_t>(::getpid()));
  // The whole payload equals the registration payload built for that same path.
  EXPECT_EQ(announced, core::build_registration_payload(path_));

  // The TCP listener names the socket path it is given.
  TcpServerSettings settings;
  // The TCP listener is given a socket path, and vantid.announce reports that path instead of a
  // TCP endpoint.
  settings.socket_path = dir_.file("named.sock");
  auto tcp =
      runtime_.run(start_jsonrpc_tcp_server("127.0.0.1:0", service_, AuthMode::Enforced, settings));
  ASSERT_TRUE(tcp) << tcp.error().to_string();
  RawClient c = RawClient::tcp(tcp->local_endpoint().port());
  ASSERT_TRUE(c.connected());
  c.send(request("vantid.announce", json(json::value_t::discarded)));
  EXPECT_EQ(json_of(result_text(c.read_line()))["socket"], settings.socket_path);
  c.send(request("lifecycle.status", json(json::value_t::discarded)));
  // Status reports the TCP server's own enforced mode while the UDS server stays permissive, and
  // it still answers because lifecycle.status is public.
  EXPECT_EQ(json_of(result_text(c.read_line()))["auth_mode"], "enforced");
  c.close();
  // Stops the listener and waits until it is done, before the fixture's teardown runs.
  tcp->stop();
  EXPECT_TRUE(testing::wait_until([&] { return tcp->done(); }));
}

TEST_F(DescriptorMethods, ToolCallErrors) {
  start();
  // The two expected lines reused by several cases below.
  const std::string no_name = error_line(-32602, "tools.call requires 'name' string");
  const std::string no_spine_id = error_line(-32602, "invalid params: missing field `spine_id`");
  struct Case {
    std::string params;  // JSON text; empty: no params member
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"", no_name},
      {R"(["spine_list"])", no_name},
      {R"({"name":5})", no_name},
      {R"({"arguments":{}})", no_name},
      // Names are matched exactly, whatever the arguments.
      {R"({"arguments":{"a":1},"name":"x"})", error_line(-32601, "unknown tool: x")},
      {R"({"name":"spine.list"})", error_line(-32601, "unknown tool: spine.list")},
      {R"({"name":"tools_call"})", error_line(-32601, "unknown tool: tools_call")},
      // The method's own errors, unchanged: absent and null arguments read as
      // an empty object.
      {R"({"name":"spine_get"})", no_spine_id},
      {R"({"arguments":null,"name":"spine_get"})", no_spine_id},
      {testing::json_text(R"({"arguments":{"spine_id":$1},"name":"entry_get_tip"})",
                          {kUnknownSpine}),
       error_line(-32000, fmt::format("spine not found: {}", kUnknownSpine))},
  };
  // An empty params text sends the request with no params member at all.
  for (const auto& c : cases) {
    const json params = c.params.empty() ? json(json::value_t::discarded) : json_of(c.params);
    EXPECT_EQ(line("tools.call", params), c.answer) << c.params;
  }
  // Arguments of another type reach the method as they are.
  EXPECT_EQ(line("tools.call", json_of(R"({"arguments":[1],"name":"spine_get"})")),
            line("spine.get", json_of("[1]")));
}

TEST_F(DescriptorMethods, EnforcedModeRefusesToolCalls) {
  // tools.call itself is protected, so enforced mode refuses it with -32001 whatever params it
  // has.
  start(AuthMode::Enforced);
  const std::string refused =
      error_line(-32001, R"(method "tools.call" requires authentication (auth mode: enforced))");
  // Before the name is looked at, and whether or not the tool's method is
  // public.
  for (const char* params : {R"({"name":5})", R"({"name":"x"})", R"({"name":"identity_get"})",
                             R"({"name":"spine_list"})"}) {
    EXPECT_EQ(line("tools.call", json_of(params)), refused) << params;
  }
  // Public methods called directly still answer under enforced mode.
  EXPECT_EQ(ok("identity.get", json::object()), core::identity_document());
  EXPECT_EQ(ok("lifecycle.status", json::object())["auth_mode"], "enforced");
}

}  // namespace
}  // namespace kelvarn::api
