// The binary RPC of the real binary, spoken by an independent client over
// all three ways in: the TCP listener, the binary-RPC Unix socket and a
// JSON-RPC Unix-socket connection switched over with "PROTOCOLS: binrpc".
// A spine's and a certificate's whole life with bodies in declaration order
// and refusals in the operation's own variant; unreadable frames that close
// their connection and nothing else; deadlines, stray cancellations and the
// end of a client's input; clients that vanish; the per-address limit of the
// TCP listener; the health check; and the authentication gate.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json/nlohmann.hpp"
#include "tests/binrpc_client.hpp"
#include "tests/service_fixture.hpp"

namespace kelvarn::e2e {
namespace {

using binrpc::Client;
using binrpc::ojson;
using binrpc::ojson_of;
using binrpc::ReadStatus;
using nlohmann::json;
using Keys = std::vector<std::string>;
using namespace std::chrono_literals;

// An id under which no test creates a spine or certificate, so lookups by it are refused or
// answered as not found. It also serves as a braid id and a slice id.
constexpr std::string_view kUnknownId = "0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e90";
// The text the service logs for each connection it drops over an unreadable frame.
// UnreadableFramesCloseTheirConnectionOnly counts its occurrences.
constexpr std::string_view kUnreadable =
    "Requests stream errored out: could not read from the transport";

// The three ways into the binary RPC. Negotiated is a connection to the JSON-RPC socket that
// Client::negotiate has switched over.
enum class Carrier { Tcp, Unix, Negotiated };
constexpr Carrier kCarriers[] = {Carrier::Tcp, Carrier::Unix, Carrier::Negotiated};

// Used in SCOPED_TRACE and in owner DIDs and bond ids, so each carrier's pass works on records of
// its own.
std::string_view carrier_name(Carrier carrier) {
  switch (carrier) {
    case Carrier::Tcp:
      return "tcp";
    case Carrier::Unix:
      return "unix";
    case Carrier::Negotiated:
      return "negotiated";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

// Member names in the order the answer wrote them, since ojson keeps insertion order. Comparing
// these lists therefore checks declaration order. A non-object, such as a null, gives an empty
// list.
Keys keys(const ojson& object) {
  Keys out;
  if (object.is_object()) {
    for (const auto& [key, value] : object.items()) out.push_back(key);
  }
  return out;
}

// The same value with sorted keys, as JSON-RPC writes it.
json sorted(const ojson& value) {
  // Dumping and re-parsing into nlohmann::json orders the keys. A binary-RPC body and a JSON-RPC
  // result then compare equal whatever order each wrote its members in.
  return json::parse(value.dump());
}

// How an entry-not-found error names a hash: its first 8 bytes in hex.
std::string short_hex(const ojson& hash) {
  // The hash is a JSON array of byte numbers, and it must have at least 8 of them. Each byte
  // becomes two lowercase hex digits, giving 16 characters, e.g. [1,2,...] starts "0102".
  std::string out;
  for (std::size_t k = 0; k < 8; ++k) out += fmt::format("{:02x}", hash[k].get<unsigned>());
  return out;
}

// For example, did("A") is "did:key:A".
std::string did(std::string_view name) {
  return fmt::format("did:key:{}", name);
}

// A JSON-RPC value written as text: ojson_of's value with sorted keys.
json sorted_json_of(std::string_view text, std::initializer_list<ojson> values = {}) {
  // Used to build JSON-RPC parameters and expected JSON-RPC results from the same $N templates as
  // binary-RPC records.
  return sorted(ojson_of(text, values));
}

// A metadata-update entry type, the body of every plain appended entry in these tests.
ojson note(std::string_view text) {
  return ojson_of(R"({"MetadataUpdate":{"field":"note","value":$1}})", {text});
}

// A certificate type that needs no further fields. All mints here use it.
ojson custom_type() {
  return ojson_of(R"({"Custom":{"type_uri":"urn:x","schema_version":2}})");
}

// Loan terms with every member spelled out, the optional depth as null.
ojson loan_terms() {
  return ojson_of(
      R"({"duration_secs":60,"grace_period_secs":30,"auto_return":true,)"
      R"("allowed_operations":["play"],"forbidden_operations":[],"allow_sublend":false,)"
      R"("max_sublend_depth":null})");
}

// Requests and their answers on one connection, one at a time, ids counting
// up from 1. Every answer's envelope is checked; a failure names the bytes.
class Session {
 public:
  // Holds the client by reference, so the client must outlive the session.
  explicit Session(Client& client) : client_(client) {}

  // The id the next request will carry. Read it before exchange to build the exact frame expected
  // back.
  std::uint64_t next_id() const { return next_id_; }

  // The payload of the answer to one request; empty when none came.
  std::string exchange(std::string_view variant, const ojson& record) {
    // The id is used up even when sending fails, so later requests never reuse it.
    const std::uint64_t id = next_id_++;
    if (!client_.send(binrpc::request(id, variant, record))) {
      ADD_FAILURE() << variant << ": cannot send";
      return {};
    }
    // Only one request is outstanding at a time, so the next frame read is taken as this request's
    // answer.
    const binrpc::Received got = client_.read_frame(kServiceLimit);
    if (got.status != ReadStatus::Frame) {
      // The status is printed as its enumerator's number, with the bytes buffered so far.
      ADD_FAILURE() << variant << ": no answer (status " << static_cast<int>(got.status)
                    << ", bytes " << binrpc::describe_bytes(got.payload) << ")";
      // An empty string marks failure. A real answer is never empty, because parse_response
      // requires a JSON object.
      return {};
    }
    return got.payload;
  }

  // {"Ok": body} or {"Err": {kind: text}}, from the variant of the request.
  ojson result(std::string_view variant, const ojson& record) {
    // Taken before exchange bumps the counter, so it is the id this request is sent with.
    const std::uint64_t id = next_id_;
    const std::string payload = exchange(variant, record);
    // On failure an empty object is returned, so callers' later checks fail as expectations
    // instead of throwing.
    if (payload.empty()) return ojson::object();
    auto response = binrpc::parse_response(payload);
    if (!response) {
      ADD_FAILURE() << variant << ": " << response.error() << ": " << payload;
      return ojson::object();
    }
    // The service must echo both the request's id and its variant.
    EXPECT_EQ(response->id, id) << payload;
    EXPECT_EQ(response->variant, variant) << payload;
    return response->result;
  }

  // The body of an Ok result. Anything else records a failure and gives an empty object, whose
  // keys() list is empty.
  ojson ok(std::string_view variant, const ojson& record) {
    ojson r = result(variant, record);
    if (!r.contains("Ok")) {
      ADD_FAILURE() << variant << " " << record << " -> " << r;
      return ojson::object();
    }
    return r["Ok"];
  }

  // The {kind: text} of a refusal. An Ok result records a failure and gives an empty object.
  ojson err(std::string_view variant, const ojson& record) {
    ojson r = result(variant, record);
    if (!r.contains("Err")) {
      ADD_FAILURE() << variant << " " << record << " was not refused: " << r;
      return ojson::object();
    }
    return r["Err"];
  }

 private:
  Client& client_;
  // Starts at 1, the id the raw test frames also use.
  std::uint64_t next_id_ = 1;
};

// The service with both TCP listeners on 127.0.0.1 besides its Unix sockets.
class BinaryRpc : public RunningService {
 protected:
  // Picks a port for each TCP listener and draws again until the two differ.
  void SetUp() override {
    binrpc_port_ = free_port();
    std::uint16_t jsonrpc_port = free_port();
    while (jsonrpc_port == binrpc_port_) jsonrpc_port = free_port();
    extra_args_ = {"--binrpc-port",  std::to_string(binrpc_port_),
                   "--port",         std::to_string(jsonrpc_port),
                   "--bind-address", "127.0.0.1"};
    // The arguments are filled in before the base SetUp runs.
    RunningService::SetUp();
  }

  // A connection ready for frames; not connected when that failed. The
  // listeners may come up just after the start-up summary, so a refused
  // connect is tried again for a while.
  Client connect(Carrier carrier, const std::string& source = {}) {
    // Retried until kServiceLimit because a refused connect may just mean the listener is not up
    // yet.
    Client client = binrpc::connect_retrying(
        [&] {
          // Tcp uses the binary-RPC port, with the optional source address. Unix uses the
          // binary-RPC socket. Negotiated uses the JSON-RPC socket.
          return carrier == Carrier::Tcp    ? Client::tcp(binrpc_port_, source)
                 : carrier == Carrier::Unix ? Client::unix_socket(binrpc_socket_)
                                            : Client::unix_socket(socket_);
        },
        kServiceLimit);
    // A failed switch closes the client, so the caller sees an unconnected one, just as with a
    // failed connect.
    if (client.connected() && carrier == Carrier::Negotiated && !client.negotiate(kServiceLimit)) {
      client.close();
    }
    return client;
  }

  // Set in SetUp. Zero until then.
  std::uint16_t binrpc_port_ = 0;
};

// Whether a ListSpines request with `id` is answered on `client`.
bool served(Client& client, std::uint64_t id) {
  // Records no test failure of its own. It only answers true or false, so a caller can expect a
  // refusal, or ask again while waiting for admission.
  if (!client.send(binrpc::request(id, "ListSpines", ojson::object()))) return false;
  const binrpc::Received got = client.read_frame(kServiceLimit);
  if (got.status != ReadStatus::Frame) return false;
  const auto response = binrpc::parse_response(got.payload);
  // True only for a well-formed ListSpines answer carrying the same id and an Ok result.
  return response && response->id == id && response->variant == "ListSpines" &&
         response->result.contains("Ok");
}

// ---------------------------------------------------------------------------
// Operations

TEST_F(BinaryRpc, SpineEntryAndCertificateLifeOverEveryCarrier) {
  // A JSON-RPC connection kept open across all carriers, whose answers are the reference for the
  // binary-RPC bodies.
  LineClient jsonrpc(socket_);
  ASSERT_TRUE(jsonrpc.connected());
  // A query's body holds what the JSON-RPC method of the same query answers.
  const auto same_as_jsonrpc = [&](const ojson& body, const std::string& method,
                                   const ojson& params) {
    // The parameters are sorted too, since JSON-RPC is given plain JSON. Only the result member is
    // compared.
    EXPECT_EQ(sorted(body), jsonrpc.call(method, sorted(params))["result"]) << method;
  };
  const std::string unknown(kUnknownId);

  // Every pass creates a new spine for a new owner, so carriers never see each other's entries.
  for (const Carrier carrier : kCarriers) {
    SCOPED_TRACE(carrier_name(carrier));
    Client client = connect(carrier);
    ASSERT_TRUE(client.connected());
    Session rpc(client);
    const std::string owner = did(fmt::format("{}-owner", carrier_name(carrier)));

    // A spine and its entries.
    ojson created = rpc.ok("CreateSpine", ojson_of(R"({"name":"binrpc","owner":$1})", {owner}));
    // A created spine's body is its id, then its genesis hash.
    EXPECT_EQ(keys(created), (Keys{"spine_id", "genesis_hash"}));
    const std::string spine = created.value("spine_id", "");
    // A second create by the same owner, under another name, is answered with the first spine's id
    // and genesis hash.
    EXPECT_EQ(rpc.ok("CreateSpine", ojson_of(R"({"name":"renamed","owner":$1})", {owner})),
              created);
    const ojson by_spine = ojson_of(R"({"spine_id":$1})", {spine});

    // A fresh spine holds only its genesis entry, so its entry count is 1 and its tip is the
    // genesis hash.
    ojson status = rpc.ok("SpineStatus", by_spine);
    EXPECT_EQ(keys(status),
              (Keys{"spine_id", "name", "owner", "state", "entry_count", "tip_hash", "genesis_hash",
                    "created_at", "updated_at", "sessions", "session_count"}));
    EXPECT_EQ(status["entry_count"], 1);
    EXPECT_EQ(status["tip_hash"], created["genesis_hash"]);
    EXPECT_EQ(status["sessions"], ojson::array());
    EXPECT_EQ(status["session_count"], 0);
    same_as_jsonrpc(status, "spine.status", by_spine);

    ojson appended =
        rpc.ok("AppendEntry", ojson_of(R"({"spine_id":$1,"entry_type":$2,"committer":$3})",
                                       {spine, note("one"), did("someone-else")}));
    EXPECT_EQ(keys(appended), (Keys{"entry_hash", "index"}));
    // The genesis entry is index 0, so the first append is index 1.
    EXPECT_EQ(appended["index"], 1);
    // A batch of two after index 1 takes indexes 2 and 3, which the loop checks as k + 2.
    ojson batch = rpc.ok("AppendEntryBatch", ojson_of(R"({"spine_id":$1,"entries":[$2,$3]})",
                                                      {spine, note("two"), note("three")}));
    EXPECT_EQ(keys(batch), (Keys{"results", "count"}));
    EXPECT_EQ(batch["count"], 2);
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(keys(batch["results"][k]), (Keys{"entry_hash", "index"}));
      EXPECT_EQ(batch["results"][k]["index"], k + 2);
    }

    ojson tip = rpc.ok("GetTip", by_spine);
    EXPECT_EQ(keys(tip), (Keys{"tip_hash", "entry", "height"}));
    EXPECT_EQ(tip["tip_hash"], batch["results"][1]["entry_hash"]);
    // Height counts every entry: genesis plus three appends is 4.
    EXPECT_EQ(tip["height"], 4);
    same_as_jsonrpc(tip, "entry.get_tip", by_spine);

    // Looks up the first appended entry, at index 1.
    const ojson by_hash =
        ojson_of(R"({"spine_id":$1,"entry_hash":$2})", {spine, appended["entry_hash"]});
    ojson got = rpc.ok("GetEntry", by_hash);
    EXPECT_EQ(keys(got), (Keys{"found", "entry"}));
    EXPECT_EQ(got["found"], true);
    EXPECT_EQ(got["entry"]["index"], 1);
    EXPECT_EQ(got["entry"]["committer"], owner);
    same_as_jsonrpc(got, "entry.get", by_hash);

    // Entries from index 1, at most 2, i.e. indexes 1 and 2. Index 3 remains, so has_more is true.
    const ojson window = ojson_of(R"({"spine_id":$1,"start":1,"limit":2})", {spine});
    ojson listed = rpc.ok("ListEntries", window);
    EXPECT_EQ(keys(listed), (Keys{"entries", "count", "has_more"}));
    EXPECT_EQ(listed["count"], 2);
    EXPECT_EQ(listed["has_more"], true);
    // The window's first entry must equal, member for member, the entry GetEntry returned.
    EXPECT_EQ(listed["entries"][0], got["entry"]);
    same_as_jsonrpc(listed, "entry.list", window);

    ojson spines = rpc.ok("ListSpines", ojson::object());
    EXPECT_EQ(keys(spines), (Keys{"spine_ids", "count"}));
    // The list spans every spine in the store, so it is only required to contain this one.
    EXPECT_NE(std::find(spines["spine_ids"].begin(), spines["spine_ids"].end(), spine),
              spines["spine_ids"].end());
    EXPECT_EQ(spines["count"], spines["spine_ids"].size());

    ojson whole = rpc.ok("GetSpine", by_spine);
    EXPECT_EQ(keys(whole), (Keys{"found", "spine"}));
    EXPECT_EQ(keys(whole["spine"]),
              (Keys{"id", "name", "owner", "spine_type", "config", "genesis", "tip", "height",
                    "created_at", "updated_at", "state", "metadata", "entries"}));
    // The whole spine reports the same height as the tip.
    EXPECT_EQ(whole["spine"]["height"], 4);
    same_as_jsonrpc(whole, "spine.get", by_spine);

    // A certificate: mint, loan, return, transfer, and the queries.
    ojson minted = rpc.ok(
        "MintCertificate",
        ojson_of(R"({"spine_id":$1,"cert_type":$2,"owner":$3})", {spine, custom_type(), did("A")}));
    EXPECT_EQ(keys(minted), (Keys{"certificate_id", "mint_hash"}));
    const std::string cert = minted.value("certificate_id", "");
    const ojson by_cert = ojson_of(R"({"certificate_id":$1})", {cert});
    const ojson a_to_c =
        ojson_of(R"({"certificate_id":$1,"from":$2,"to":$3})", {cert, did("A"), did("C")});
    const ojson b_returns = ojson_of(R"({"certificate_id":$1,"returner":$2})", {cert, did("B")});

    ojson loaned = rpc.ok("LoanCertificate",
                          ojson_of(R"({"certificate_id":$1,"lender":$2,"borrower":$3,"terms":$4})",
                                   {cert, did("A"), did("B"), loan_terms()}));
    EXPECT_EQ(keys(loaned), (Keys{"success", "loan_hash"}));
    EXPECT_EQ(loaned["success"], true);
    // A loaned certificate cannot be transferred. The refusal names the certificate.
    EXPECT_EQ(rpc.err("TransferCertificate", a_to_c),
              ojson_of(R"({"InvalidRequest":$1})", {"certificate is loaned: " + cert}));
    ojson returned = rpc.ok("ReturnCertificate", b_returns);
    EXPECT_EQ(keys(returned), (Keys{"success", "return_hash"}));
    // A second return of the same loan is refused.
    EXPECT_EQ(rpc.err("ReturnCertificate", b_returns),
              ojson_of(R"({"InvalidRequest":"certificate not loaned"})"));
    ojson transferred = rpc.ok("TransferCertificate", a_to_c);
    EXPECT_EQ(keys(transferred), (Keys{"success", "transfer_hash"}));
    // After the transfer A no longer owns the certificate, so the same transfer is refused.
    EXPECT_EQ(rpc.err("TransferCertificate", a_to_c),
              ojson_of(R"({"NotCertificateOwner":"not certificate owner"})"));

    ojson found = rpc.ok("GetCertificate", by_cert);
    EXPECT_EQ(keys(found), (Keys{"found", "certificate"}));
    EXPECT_EQ(found["certificate"]["owner"], did("C"));
    same_as_jsonrpc(found, "certificate.get", by_cert);

    // The full body is compared as ojson, so member order and the order of the checks both count.
    EXPECT_EQ(rpc.ok("VerifyCertificate", by_cert),
              ojson_of(R"({"exists":true,"valid":true,"checks_passed":["Exists","SpineExists",)"
                       R"("MintEntryExists","MintEntryValid","OwnerConsistent","ChainValid"]})"));

    ojson lifecycle = rpc.ok("CertificateLifecycle", by_cert);
    EXPECT_EQ(keys(lifecycle), (Keys{"count", "entries"}));
    // Four lifecycle entries: mint, loan, return, transfer.
    EXPECT_EQ(lifecycle["count"], 4);
    same_as_jsonrpc(lifecycle, "certificate.lifecycle", by_cert);

    ojson history = rpc.ok("CertificateHistory", by_cert);
    EXPECT_EQ(keys(history), (Keys{"certificate", "ownership_records", "loan_records"}));
    EXPECT_EQ(history["certificate"], found["certificate"]);
    ojson& owners = history["ownership_records"];
    // One record for A from the mint, one for C from the transfer. The loan does not change
    // ownership.
    ASSERT_EQ(owners.size(), 2u) << history;
    for (const ojson& record : owners) {
      EXPECT_EQ(keys(record), (Keys{"owner", "entry", "spine", "from", "until", "acquisition"}));
    }
    EXPECT_EQ(owners[0]["acquisition"], "Mint");
    EXPECT_EQ(owners[0]["entry"], minted["mint_hash"]);
    EXPECT_EQ(owners[1]["acquisition"], ojson_of(R"({"Transfer":{"from":$1}})", {did("A")}));
    EXPECT_EQ(owners[1]["entry"], transferred["transfer_hash"]);
    // The current owner's record has no end.
    EXPECT_EQ(owners[1]["until"], nullptr);
    ojson& loans = history["loan_records"];
    // The single loan, ended by the return.
    ASSERT_EQ(loans.size(), 1u) << history;
    // Without a usage summary the member is left out.
    EXPECT_EQ(keys(loans[0]), (Keys{"loan_entry", "lender", "borrower", "terms", "started_at",
                                    "ended_at", "return_entry"}));
    EXPECT_EQ(loans[0]["loan_entry"], loaned["loan_hash"]);
    EXPECT_EQ(loans[0]["return_entry"], returned["return_hash"]);
    same_as_jsonrpc(history, "certificate.history", by_cert);

    // Two mints in one request, both of the custom type, to D and to E.
    ojson minted_batch = rpc.ok(
        "MintCertificateBatch",
        ojson_of(
            R"({"spine_id":$1,"items":[{"cert_type":$2,"owner":$3},{"cert_type":$2,"owner":$4}]})",
            {spine, custom_type(), did("D"), did("E")}));
    EXPECT_EQ(keys(minted_batch), (Keys{"results", "count"}));
    EXPECT_EQ(minted_batch["count"], 2);
    ASSERT_EQ(minted_batch["results"].size(), 2u) << minted_batch;
    for (const ojson& result : minted_batch["results"]) {
      EXPECT_EQ(keys(result), (Keys{"certificate_id", "mint_hash"}));
    }

    // Sealing, and refusals in the variant of the refused operation.
    // A sealer other than the owner: refused, naming the spine.
    ojson not_owner =
        rpc.err("SealSpine", ojson_of(R"({"spine_id":$1,"sealer":$2})", {spine, did("A")}));
    EXPECT_EQ(keys(not_owner), Keys{"PermissionDenied"});
    EXPECT_NE(not_owner.value("PermissionDenied", "").find(spine), std::string::npos) << not_owner;
    ojson sealed = rpc.ok(
        "SealSpine", ojson_of(R"({"spine_id":$1,"sealer":$2,"reason":"done"})", {spine, owner}));
    EXPECT_EQ(keys(sealed), (Keys{"success", "seal_hash"}));
    EXPECT_EQ(sealed["success"], true);
    // A sealed spine refuses appends, naming itself.
    EXPECT_EQ(rpc.err("AppendEntry",
                      ojson_of(R"({"spine_id":$1,"entry_type":$2})", {spine, note("late")})),
              ojson_of(R"({"SpineSealed":$1})", {spine}));
    // Minting on a spine that does not exist.
    EXPECT_EQ(rpc.err("MintCertificate", ojson_of(R"({"spine_id":$1,"cert_type":$2,"owner":$3})",
                                                  {unknown, custom_type(), did("A")})),
              ojson_of(R"({"SpineNotFound":$1})", {unknown}));
    const ojson unknown_spine = ojson_of(R"({"spine_id":$1})", {unknown});
    const ojson unknown_cert = ojson_of(R"({"certificate_id":$1})", {unknown});
    // Lookups of an unknown id differ by operation. Status and lifecycle refuse, while GetSpine
    // and GetCertificate answer found false with a null.
    EXPECT_EQ(rpc.err("SpineStatus", unknown_spine),
              ojson_of(R"({"SpineNotFound":$1})", {unknown}));
    EXPECT_EQ(rpc.ok("GetSpine", unknown_spine), ojson_of(R"({"found":false,"spine":null})"));
    EXPECT_EQ(rpc.ok("GetCertificate", unknown_cert),
              ojson_of(R"({"found":false,"certificate":null})"));
    EXPECT_EQ(rpc.err("CertificateLifecycle", unknown_cert),
              ojson_of(R"({"CertificateNotFound":$1})", {unknown}));

    // One refusal's frame, byte for byte.
    const std::uint64_t id = rpc.next_id();
    // The exact bytes, with doubled braces for fmt. With id N the payload is
    // {"request_id":N,"message":{"Ok":{"SealSpine":{"Err":{"SpineNotFound":"<id>"}}}}}, so even
    // the refusal sits inside the outer Ok.
    EXPECT_EQ(
        rpc.exchange("SealSpine", ojson_of(R"({"spine_id":$1,"sealer":$2})", {unknown, owner})),
        fmt::format(R"({{"request_id":{},"message":{{"Ok":{{"SealSpine":{{"Err":{{)"
                    R"("SpineNotFound":"{}"}}}}}}}}}})",
                    id, unknown));
  }
}

TEST_F(BinaryRpc, ProofsAnchorsAndSlicesOverEveryCarrier) {
  LineClient jsonrpc(socket_);
  ASSERT_TRUE(jsonrpc.connected());
  for (const Carrier carrier : kCarriers) {
    SCOPED_TRACE(carrier_name(carrier));
    Client client = connect(carrier);
    ASSERT_TRUE(client.connected());
    Session rpc(client);
    // Each spine gets an owner named by role and carrier, so the two spines of a pass, and the
    // passes, stay apart.
    const auto spine_of = [&](std::string_view who) {
      return rpc.ok("CreateSpine",
                    ojson_of(R"({"name":"p","owner":$1})",
                             {did(fmt::format("{}-{}", who, carrier_name(carrier)))}));
    };
    const ojson first = spine_of("origin");
    const ojson second = spine_of("waypoint");
    const std::string origin = first.value("spine_id", "");
    const std::string waypoint = second.value("spine_id", "");
    // The origin then holds genesis plus two entries, height 3.
    rpc.ok("AppendEntryBatch",
           ojson_of(R"({"spine_id":$1,"entries":[$2,$3]})", {origin, note("a"), note("b")}));

    // A proof of the genesis entry: the two later entries' hashes, ending at the tip.
    ojson proof = rpc.ok("GenerateInclusionProof", ojson_of(R"({"spine_id":$1,"entry_hash":$2})",
                                                            {origin, first["genesis_hash"]}));
    EXPECT_EQ(keys(proof), (Keys{"proof"}));
    EXPECT_EQ(keys(proof["proof"]), (Keys{"entry", "entry_hash", "path", "tip", "spine_id",
                                          "timestamp", "owner_attestation"}));
    EXPECT_EQ(proof["proof"]["path"].size(), 2u);
    // The path ends at the tip hash.
    EXPECT_EQ(proof["proof"]["path"][1], proof["proof"]["tip"]);
    // No signer is set up, so the attestation is null.
    EXPECT_EQ(proof["proof"]["owner_attestation"], nullptr);
    ojson verified = rpc.ok("VerifyInclusionProof", ojson_of(R"({"proof":$1})", {proof["proof"]}));
    EXPECT_EQ(verified.dump(), R"({"valid":true,"message":"Proof verified"})");
    // Replacing the first path hash with the entry's own hash breaks the chain. Verification must
    // then fail, with its own message.
    proof["proof"]["path"][0] = proof["proof"]["entry_hash"];
    EXPECT_EQ(rpc.ok("VerifyInclusionProof", ojson_of(R"({"proof":$1})", {proof["proof"]})).dump(),
              R"({"valid":false,"message":"Proof verification failed"})");
    // The genesis hash of one spine is not an entry of another. The refusal names its first 8
    // bytes via short_hex.
    EXPECT_EQ(rpc.err("GenerateInclusionProof", ojson_of(R"({"spine_id":$1,"entry_hash":$2})",
                                                         {waypoint, first["genesis_hash"]})),
              ojson_of(R"({"EntryNotFound":$1})", {short_hex(first["genesis_hash"])}));

    // One anchor, then a batch over both spines.
    ojson anchored =
        rpc.ok("PublishAnchor",
               ojson_of(R"({"spine_id":$1,"anchor_target":{"FederatedSpine":{"peer_id":"peer-1"}},)"
                        R"("tx_ref":"tx-1","anchor_timestamp":1700000000000})",
                        {origin}));
    EXPECT_EQ(keys(anchored), (Keys{"entry_hash", "state_hash"}));
    const ojson by_origin = ojson_of(R"({"spine_id":$1})", {origin});
    // Without an anchor hash, VerifyAnchor checks the spine's anchor just published.
    ojson check = rpc.ok("VerifyAnchor", by_origin);
    EXPECT_EQ(keys(check), (Keys{"verified", "anchor_target", "state_hash", "tx_ref",
                                 "block_height", "anchor_timestamp"}));
    EXPECT_EQ(check["verified"], true);
    // The timestamp comes back as given.
    EXPECT_EQ(check["anchor_timestamp"], 1700000000000);
    EXPECT_EQ(sorted(check), jsonrpc.call("anchor.verify", sorted(by_origin))["result"]);

    // A Bitcoin batch over both spines, with a block height this time.
    ojson batch =
        rpc.ok("PublishAnchorBatch",
               ojson_of(R"({"spine_ids":[$1,$2],"anchor_target":"Bitcoin","tx_ref":"tx-2",)"
                        R"("block_height":7,"anchor_timestamp":1})",
                        {origin, waypoint}));
    EXPECT_EQ(keys(batch), (Keys{"aggregate_root", "anchors"}));
    ASSERT_EQ(batch["anchors"].size(), 2u);
    EXPECT_EQ(keys(batch["anchors"][1]), (Keys{"spine_id", "entry_hash", "state_hash"}));
    // The waypoint's anchor came from the batch, so its verification gains a last member,
    // aggregate_verified.
    ojson checked = rpc.ok("VerifyAnchor", ojson_of(R"({"spine_id":$1})", {waypoint}));
    EXPECT_EQ(keys(checked).back(), "aggregate_verified");
    EXPECT_EQ(checked["aggregate_verified"], true);
    // A batch of one spine is refused as an Internal error.
    EXPECT_EQ(rpc.err("PublishAnchorBatch",
                      ojson_of(R"({"spine_ids":[$1],"anchor_target":"Bitcoin","tx_ref":"tx",)"
                               R"("anchor_timestamp":1})",
                               {origin})),
              ojson_of(R"({"Internal":"anchor_batch requires at least 2 spines"})"));
    // Pointing VerifyAnchor at the genesis entry is refused, since that is no anchor.
    EXPECT_EQ(rpc.err("VerifyAnchor", ojson_of(R"({"spine_id":$1,"anchor_entry_hash":$2})",
                                               {origin, first["genesis_hash"]})),
              ojson_of(R"({"InvalidRequest":"entry is not a PublicChainAnchor"})"));

    // A slice of the origin anchored on the waypoint, then checked out twice.
    const std::string slice(kUnknownId);
    constexpr std::string_view anchor_slice =
        R"({"waypoint_spine_id":$1,"slice_id":$2,"origin_spine_id":$3,"committer":$4})";
    constexpr std::string_view checkout_slice =
        R"({"waypoint_spine_id":$1,"slice_id":$2,"requester":$3})";
    // Anchors a slice of the origin on the waypoint, committed by x.
    ojson placed =
        rpc.ok("AnchorSlice", ojson_of(anchor_slice, {waypoint, slice, origin, did("x")}));
    EXPECT_EQ(keys(placed), (Keys{"anchor_hash"}));
    ojson out = rpc.ok("CheckoutSlice", ojson_of(checkout_slice, {waypoint, slice, did("reader")}));
    EXPECT_EQ(keys(out), (Keys{"success", "checkout_hash"}));
    // The checkout is written as the waypoint's newest entry.
    EXPECT_EQ(rpc.ok("GetTip", ojson_of(R"({"spine_id":$1})", {waypoint}))["tip_hash"],
              out["checkout_hash"]);
    // The origin's id used as a slice id names no anchored slice, so the checkout is refused.
    EXPECT_EQ(
        rpc.err("CheckoutSlice", ojson_of(checkout_slice, {waypoint, origin, did("reader")})),
        ojson_of(R"({"InvalidRequest":$1})",
                 {fmt::format("no anchored slice {} found on waypoint {}", origin, waypoint)}));
    // The unknown id given as origin spine is refused as having no entries.
    EXPECT_EQ(rpc.err("AnchorSlice", ojson_of(anchor_slice, {waypoint, slice, slice, did("x")})),
              ojson_of(R"({"InvalidRequest":$1})",
                       {fmt::format("origin spine {} has no entries", slice)}));
  }
}

// The two ledgers are shared by every carrier and by JSON-RPC: each carrier
// adds one bond and one trust event to what the ones before it left.
TEST_F(BinaryRpc, BondAndTrustLedgersOverEveryCarrier) {
  // Kept open for the list comparison over JSON-RPC.
  LineClient jsonrpc(socket_);
  ASSERT_TRUE(jsonrpc.connected());
  // Trust events anchored so far over all carriers. They run 1, 2, 3, because the ledger is
  // shared.
  std::uint64_t events = 0;
  for (const Carrier carrier : kCarriers) {
    SCOPED_TRACE(carrier_name(carrier));
    Client client = connect(carrier);
    ASSERT_TRUE(client.connected());
    Session rpc(client);
    const std::string bond = fmt::format("bond-{}", carrier_name(carrier));
    // Members out of alphabetical order, with a float, a null and a negative number.
    const ojson data = ojson_of(R"({"z":[1.5,null,"x"],"a":{"n":-3}})");
    EXPECT_EQ(
        rpc.ok("BondLedgerStore", ojson_of(R"({"bond_id":$1,"data":$2})", {bond, data})).dump(),
        R"({"status":"stored"})");
    const ojson retrieved = rpc.ok("BondLedgerRetrieve", ojson_of(R"({"bond_id":$1})", {bond}));
    EXPECT_EQ(keys(retrieved), (Keys{"data"}));
    // Compared with sorted keys, so only the values are checked, not member order.
    EXPECT_EQ(sorted(retrieved["data"]), sorted(data));
    // An unknown bond is no refusal: it answers data null.
    EXPECT_EQ(rpc.ok("BondLedgerRetrieve", ojson_of(R"({"bond_id":"never"})")).dump(),
              R"({"data":null})");
    // The list must match JSON-RPC's, which also holds the bonds of earlier passes.
    EXPECT_EQ(sorted(rpc.ok("BondLedgerList", ojson::object())),
              jsonrpc.call("bonding.ledger.list", nullptr)["result"]);

    // A metadata note is not a trust-domain entry type, so it is refused.
    EXPECT_EQ(rpc.err("TrustAnchor", ojson_of(R"({"entry_type":$1})", {note("not a trust event")})),
              ojson_of(R"({"Internal":"trust.anchor requires a trust-domain entry type"})"));
    // A key exchange from this carrier's gate to the shared hub gate, with a 64-character key
    // hash.
    const ojson exchange =
        ojson_of(R"({"KeyExchange":{"local_gate":$1,"remote_gate":$2,"public_key_hash":$3,)"
                 R"("direction":"inbound"}})",
                 {did(carrier_name(carrier)), did("hub"), std::string(64, 'a')});
    const ojson anchored = rpc.ok("TrustAnchor", ojson_of(R"({"entry_type":$1})", {exchange}));
    EXPECT_EQ(keys(anchored), (Keys{"entry_hash", "index"}));
    // The trust entry's index is the running count: 1 on the first carrier, then 2, then 3.
    EXPECT_EQ(anchored["index"], ++events);
    const ojson mine =
        rpc.ok("TrustQuery", ojson_of(R"({"gate_did":$1})", {did(carrier_name(carrier))}));
    // Each carrier's own gate took part in exactly one event.
    ASSERT_EQ(mine["events"].size(), 1u);
    EXPECT_EQ(mine["events"][0]["KeyExchange"]["remote_gate"], did("hub"));
    // The hub was the remote gate of every event, so its query returns them all.
    EXPECT_EQ(rpc.ok("TrustQuery", ojson_of(R"({"gate_did":$1})", {did("hub")}))["events"].size(),
              events);
    EXPECT_EQ(rpc.ok("TrustEventCount", ojson::object()).dump(),
              fmt::format(R"({{"count":{}}})", events));
  }
}

// ---------------------------------------------------------------------------
// Frames

// Request members around a ListSpines message, as text.
std::string envelope(std::string_view members) {
  // For example, members m give {"Request":{m}}. fmt needs the braces doubled.
  return fmt::format(R"({{"Request":{{{}}}}})", members);
}
// The request id is always 1, which the Answered cases check for.
std::string list_spines_members(std::string_view context) {
  return fmt::format(R"("context":{},"id":1,"message":{{"ListSpines":{{"request":{{}}}}}})",
                     context);
}
// A context with a trace and no deadline.
std::string plain_context() {
  return fmt::format(R"({{"trace_context":{}}})", binrpc::trace_context().dump());
}
// A well-formed request whose Request object also holds arrays nested so
// deep that the payload's deepest level is `levels`, the outer object being 1.
std::string nested(std::size_t levels) {
  // The outer object is level 1 and the Request object level 2, so levels - 2 arrays reach the
  // depth asked for. nested(128) adds 126 arrays. levels must be at least 2.
  const std::size_t arrays = levels - 2;
  return envelope(list_spines_members(plain_context()) + R"(,"pad":)" + std::string(arrays, '[') +
                  std::string(arrays, ']'));
}
// A well-formed request of exactly `size` bytes.
std::string padded(std::size_t size) {
  // bare is the same request with an empty pad. Filling the pad with size - bare.size() x's gives
  // exactly size bytes, e.g. padded(kMaxPayload) is 8388608 bytes. size must be at least
  // bare.size().
  const std::string bare = envelope(list_spines_members(plain_context()) + R"(,"pad":"")");
  return envelope(list_spines_members(plain_context()) + R"(,"pad":")" +
                  std::string(size - bare.size(), 'x') + "\"");
}

// Answered means the ListSpines request with id 1 is answered. Closed means the connection closes
// with nothing written.
enum class Verdict { Answered, Closed };

struct HostileCase {
  std::string_view name;
  std::string bytes;  // everything sent, length fields included
  Verdict verdict;
  bool end_input = false;  // close the sending side after the bytes
};

// Pairs on each side of a limit stand next to each other: 128 levels deep is closed and 127
// answered, a length one over the limit is closed and a payload of exactly 8 MiB answered.
std::vector<HostileCase> frame_cases() {
  // A well-formed payload that every Answered variant builds on.
  const std::string valid = envelope(list_spines_members(plain_context()));
  const std::string trace = binrpc::trace_context().dump();
  // Builds a full frame whose message member is the given text, so only that member is at fault.
  const auto with_message = [&](std::string_view message) {
    return binrpc::frame(
        envelope(fmt::format(R"("context":{},"id":1,"message":{})", plain_context(), message)));
  };
  // The torn case keeps 14 bytes, the 4-byte length plus 10 payload bytes, then ends the input.
  // The over-limit case sends the length field alone. The unknown-key case drops valid's first 11
  // characters, {"Request":, and puts {"Requests": in their place.
  return {
      {"torn frame, then the input ends", binrpc::frame(valid).substr(0, 14), Verdict::Closed,
       true},
      {"length above the limit, no payload", binrpc::length_field(binrpc::kMaxPayload + 1),
       Verdict::Closed},
      {"garbage payload", binrpc::frame("{not json"), Verdict::Closed},
      {"unknown variant", with_message(R"({"ListSpine":{"request":{}}})"), Verdict::Closed},
      {"variant name in another case", with_message(R"({"listSpines":{"request":{}}})"),
       Verdict::Closed},
      {"message a bare string", with_message(R"("ListSpines")"), Verdict::Closed},
      {"a second value after the message", binrpc::frame(valid + "{}"), Verdict::Closed},
      {"unknown top-level key", binrpc::frame(R"({"Requests":)" + valid.substr(11)),
       Verdict::Closed},
      {"128 levels deep", binrpc::frame(nested(128)), Verdict::Closed},
      {"no trace_context", binrpc::frame(envelope(list_spines_members("{}"))), Verdict::Closed},
      {"unknown member in the deadline",
       binrpc::frame(envelope(list_spines_members(fmt::format(
           R"({{"deadline":{{"secs":5,"nanos":0,"later":1}},"trace_context":{}}})", trace)))),
       Verdict::Closed},

      {"127 levels deep", binrpc::frame(nested(127)), Verdict::Answered},
      {"trailing whitespace", binrpc::frame(valid + " \n\t "), Verdict::Answered},
      {"payload of exactly 8 MiB", binrpc::frame(padded(binrpc::kMaxPayload)), Verdict::Answered},
      {"unknown members skipped everywhere",
       binrpc::frame(R"({"Request":{"x":{"y":[1,{}]},"context":{"z":null,"trace_context":{"q":"r",)"
                     R"("trace_id":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],"span_id":7,)"
                     R"("sampling_decision":{"Unsampled":null}}},"id":1,)"
                     R"("message":{"ListSpines":{"a":1,"request":{},"b":[2]}}}})"),
       Verdict::Answered},
      {"array forms",
       binrpc::frame(R"({"Request":[[[5,0],[[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],7,)"
                     R"("Sampled"]],1,{"ListSpines":[{}]}]})"),
       Verdict::Answered},
  };
}

// Kept open to check both commits with JSON-RPC's permanence methods.
TEST_F(BinaryRpc, SessionsAndBraidsOverEveryCarrier) {
  LineClient jsonrpc(socket_);
  ASSERT_TRUE(jsonrpc.connected());
  // 32 bytes of 7.
  const ojson root = ojson_of("[7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7]");
  for (const Carrier carrier : kCarriers) {
    SCOPED_TRACE(carrier_name(carrier));
    Client client = connect(carrier);
    ASSERT_TRUE(client.connected());
    Session rpc(client);
    const std::string spine =
        rpc.ok("CreateSpine", ojson_of(R"({"name":"s","owner":$1})", {did(carrier_name(carrier))}))
            .value("spine_id", "");
    // A fixed session id. Every dehydration and the commit refer to it.
    const std::string session = "0190d6a4-7f3c-7c3e-9a5e-000000000001";
    const ojson dehydrate =
        ojson_of(R"({"spine_id":$1,"session_id":$2,"committer":$3})", {spine, session, did("w")});

    // A new session on a fresh spine reports one entry, of the plain session type.
    const ojson fresh = rpc.ok("DehydrateSession", dehydrate);
    EXPECT_EQ(keys(fresh), (Keys{"spine_id", "session_id", "session_hash", "entry_count",
                                 "dehydrated_at", "committer", "session_type"}));
    EXPECT_EQ(fresh["entry_count"], 1);
    EXPECT_EQ(fresh["session_type"], "session");

    // No signer is configured: the commit has no signature member.
    constexpr std::string_view commit_session =
        R"({"spine_id":$1,"session_id":$2,"session_hash":$3,"vertex_count":3,"committer":$4})";
    const ojson committed =
        rpc.ok("CommitSession", ojson_of(commit_session, {spine, session, root, did("w")}));
    EXPECT_EQ(keys(committed), (Keys{"spine_id", "commit_hash", "index", "committed_at",
                                     "session_id", "merkle_root", "vertex_count", "committer"}));
    // The commit is the spine's first entry after genesis.
    EXPECT_EQ(committed["index"], 1);
    EXPECT_EQ(committed["merkle_root"], root);
    // After the commit the session holds no entries.
    const ojson emptied = rpc.ok("DehydrateSession", dehydrate);
    EXPECT_EQ(emptied["entry_count"], 0);
    // Dehydrating an unchanged session gives the same hash again.
    EXPECT_EQ(rpc.ok("DehydrateSession", dehydrate)["session_hash"], emptied["session_hash"]);

    const ojson braided = rpc.ok(
        "CommitBraid",
        ojson_of(R"({"spine_id":$1,"braid_id":$2,"braid_hash":$3,"subjects":[$4],"committer":$5})",
                 {spine, kUnknownId, root, did("x"), did("w")}));
    EXPECT_EQ(keys(braided), (Keys{"commit_hash", "index"}));
    // The braid commit follows the session commit, at index 2.
    EXPECT_EQ(braided["index"], 2);
    const ojson tip = rpc.ok("GetTip", ojson_of(R"({"spine_id":$1})", {spine}));
    EXPECT_EQ(tip["tip_hash"], braided["commit_hash"]);
    // The tip entry records the braid hash as its subject hash.
    EXPECT_EQ(tip["entry"]["entry_type"]["BraidCommit"]["subject_hash"], root);

    // Committing to an unknown spine is refused, naming it.
    EXPECT_EQ(
        rpc.err("CommitSession", ojson_of(commit_session, {kUnknownId, session, root, did("w")})),
        ojson_of(R"({"SpineNotFound":$1})", {kUnknownId}));

    // Both commits are commits to the permanent-storage methods of JSON-RPC.
    for (const ojson& hash : {committed["commit_hash"], braided["commit_hash"]}) {
      std::string hex;
      for (const auto& byte : hash) hex += fmt::format("{:02x}", byte.get<unsigned>());
      EXPECT_EQ(jsonrpc.call("permanence.verify_commit",
                             sorted_json_of(R"({"spine_id":$1,"entry_hash":$2,"index":0})",
                                            {spine, hex}))["result"],
                true);
    }
  }
}

TEST_F(BinaryRpc, UnreadableFramesCloseTheirConnectionOnly) {
  const std::vector<HostileCase> cases = frame_cases();
  // Grows by one for each closed case and is passed to wait_for_output along with the warning
  // text.
  std::size_t warnings = 0;
  for (const Carrier carrier : kCarriers) {
    SCOPED_TRACE(carrier_name(carrier));
    Client witness = connect(carrier);
    ASSERT_TRUE(witness.connected());
    // The witness's ids count up with each closed case, so every check is a new request.
    std::uint64_t witness_id = 1;
    for (const HostileCase& c : cases) {
      SCOPED_TRACE(c.name);
      // Every case gets a fresh connection, since closed cases lose theirs.
      Client client = connect(carrier);
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.send_raw(c.bytes));
      // Only the torn case ends the input, so the service sees the frame cut short.
      if (c.end_input) client.shutdown_write();
      const binrpc::Received got = client.read_frame(kServiceLimit);
      // Answered cases must come back as the ListSpines answer to id 1, and they add no warning.
      if (c.verdict == Verdict::Answered) {
        ASSERT_EQ(got.status, ReadStatus::Frame) << binrpc::describe_bytes(got.payload);
        const auto response = binrpc::parse_response(got.payload);
        ASSERT_TRUE(response) << response.error() << ": " << got.payload;
        EXPECT_EQ(response->id, 1u);
        EXPECT_EQ(response->variant, "ListSpines");
        EXPECT_TRUE(response->result.contains("Ok")) << got.payload;
        continue;
      }
      // Closed, not Torn: the service wrote nothing before closing.
      EXPECT_EQ(got.status, ReadStatus::Closed) << binrpc::describe_bytes(got.payload);
      EXPECT_TRUE(service_->wait_for_output(kUnreadable, kServiceLimit, ++warnings))
          << service_->out();
      EXPECT_TRUE(served(witness, witness_id++));
    }
  }
  // Only the unreadable frames were logged.
  const std::string out = service_->out();
  // Every occurrence of the warning in the whole output is counted, so a warning from an Answered
  // case would make the count too high.
  std::size_t logged = 0;
  for (auto at = out.find(kUnreadable); at != std::string::npos;
       at = out.find(kUnreadable, at + 1)) {
    ++logged;
  }
  EXPECT_EQ(logged, warnings);
}

// ---------------------------------------------------------------------------
// Deadlines, cancellations, the end of the input

TEST_F(BinaryRpc, ExpiredDeadlinesAndStrayCancelsGetNoAnswer) {
  for (const Carrier carrier : kCarriers) {
    SCOPED_TRACE(carrier_name(carrier));
    Client client = connect(carrier);
    ASSERT_TRUE(client.connected());
    const ojson none = ojson::object();
    // A zero deadline has already passed, so request 1 gets no answer.
    ASSERT_TRUE(client.send(binrpc::request(1, "ListSpines", none, binrpc::Deadline{0, 0})));
    // A cancellation with no trace context, for an id never sent.
    ASSERT_TRUE(client.send_frame(R"({"Cancel":{"request_id":2}})"));
    // A well-formed cancellation for an id never sent. Neither cancel gets an answer.
    ASSERT_TRUE(client.send(binrpc::cancel(3)));
    // Nanoseconds beyond a second are carried into the seconds.
    ASSERT_TRUE(
        client.send(binrpc::request(4, "ListSpines", none, binrpc::Deadline{1, 4'000'000'000})));
    ASSERT_TRUE(client.send(binrpc::request(5, "ListSpines", none)));
    std::set<std::uint64_t> answered;
    // Exactly two answers are read, into a set, so they may come in either order.
    for (int k = 0; k < 2; ++k) {
      const binrpc::Received got = client.read_frame(kServiceLimit);
      ASSERT_EQ(got.status, ReadStatus::Frame);
      const auto response = binrpc::parse_response(got.payload);
      ASSERT_TRUE(response) << got.payload;
      answered.insert(response->id);
    }
    // Only 4 and 5 are answered. The expired request and both cancellations got nothing.
    EXPECT_EQ(answered, (std::set<std::uint64_t>{4, 5}));
    // An answered id may come again.
    EXPECT_TRUE(served(client, 4));
    // And nothing else is owed: the input ends, the connection closes.
    client.shutdown_write();
    // Closed, with nothing buffered, means no answer for ids 1 to 3 came late.
    const binrpc::Received last = client.read_frame(kServiceLimit);
    EXPECT_EQ(last.status, ReadStatus::Closed) << binrpc::describe_bytes(last.payload);
  }
}

TEST_F(BinaryRpc, EveryRequestIsAnsweredBeforeTheEndOfInputClosesTheConnection) {
  LineClient jsonrpc(socket_);
  ASSERT_TRUE(jsonrpc.connected());
  for (const Carrier carrier : kCarriers) {
    SCOPED_TRACE(carrier_name(carrier));
    // The spine is created over JSON-RPC, so the binary connection carries only the three appends.
    const json spine = jsonrpc.call(
        "spine.create", sorted_json_of(R"({"owner":$1,"name":"drain"})",
                                       {did(carrier_name(carrier))}))["result"]["spine_id"];
    ASSERT_TRUE(spine.is_string());
    std::vector<std::string> frames;
    // Built before connecting, so all three can be sent back to back.
    for (std::uint64_t id = 1; id <= 3; ++id) {
      frames.push_back(
          binrpc::frame(binrpc::request(id, "AppendEntry",
                                        ojson_of(R"({"spine_id":$1,"entry_type":$2})",
                                                 {spine.get<std::string>(), note("drain")}))
                            .dump()));
    }
    Client client = connect(carrier);
    ASSERT_TRUE(client.connected());
    // The first frame in small pieces, the other two in one write.
    for (std::size_t at = 0; at < frames[0].size(); at += 3) {
      ASSERT_TRUE(client.send_raw(std::string_view(frames[0]).substr(at, 3)));
    }
    ASSERT_TRUE(client.send_raw(frames[1] + frames[2]));
    // The input ends right after the last request, before any answer is read.
    client.shutdown_write();

    std::set<std::uint64_t> ids, indexes;
    binrpc::Received got;
    // Reads until something other than a frame comes. It must be the close, after all three
    // answers.
    while ((got = client.read_frame(kServiceLimit)).status == ReadStatus::Frame) {
      auto response = binrpc::parse_response(got.payload);
      ASSERT_TRUE(response) << got.payload;
      ASSERT_TRUE(response->result.contains("Ok")) << got.payload;
      ids.insert(response->id);
      indexes.insert(response->result["Ok"].value("index", std::uint64_t{0}));
    }
    EXPECT_EQ(got.status, ReadStatus::Closed) << binrpc::describe_bytes(got.payload);
    EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 2, 3}));
    // A fresh spine's appends take indexes 1, 2 and 3, so each request ran once.
    EXPECT_EQ(indexes, (std::set<std::uint64_t>{1, 2, 3}));
  }
}

// Answers too long for one frame: a write whose answer would echo a request
// field too long for it is refused unrun; any other answer is replaced by its
// operation's Internal error. Either way the connection goes on and every
// other answer on it is written.
TEST_F(BinaryRpc, AnswersTooLongForAFrameLeaveTheConnectionServing) {
  LineClient jsonrpc(socket_);
  ASSERT_TRUE(jsonrpc.connected());
  // A spine whose whole answer is longer than a frame: its name alone is.
  const json long_spine = jsonrpc.call(
      "spine.create",
      json{{"owner", did("long")},
           {"name", std::string(binrpc::kMaxPayload + 1024, 'n')}})["result"]["spine_id"];
  ASSERT_TRUE(long_spine.is_string());
  // The listeners share one connection loop; a negotiated connection has its
  // own, which runs requests one at a time.
  for (const Carrier carrier : {Carrier::Unix, Carrier::Negotiated}) {
    SCOPED_TRACE(carrier_name(carrier));
    const json spine = jsonrpc.call(
        "spine.create", sorted_json_of(R"({"owner":$1,"name":"frames"})",
                                       {did(carrier_name(carrier))}))["result"]["spine_id"];
    ASSERT_TRUE(spine.is_string());
    const ojson append =
        ojson_of(R"({"spine_id":$1,"entry_type":$2})", {spine.get<std::string>(), note("f")});
    // A committer that makes the request a whole frame: the answer, which
    // names it among more, could not fit one.
    const auto commit_by = [&](const std::string& committer) {
      // Always request id 4. Its place among the six is fixed by the loop below.
      return binrpc::request(
          4, "CommitSession",
          ojson_of(
              R"({"spine_id":$1,"session_id":"0190d6a4-7f3c-7c3e-9a5e-000000000002",)"
              R"("session_hash":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1],)"
              R"("vertex_count":1,"committer":$2})",
              {spine.get<std::string>(), committer}));
    };
    // rest is the request's size with an empty committer. The committer below is "did:key:" plus
    // kMaxPayload - rest - 16 c's, so the request comes to kMaxPayload - 8, i.e. 8388600 bytes: 8
    // bytes under the limit, while an answer repeating the committer among other members cannot
    // fit.
    const std::size_t rest = commit_by("").dump().size();
    const ojson commit = commit_by(did(std::string(binrpc::kMaxPayload - rest - 16, 'c')));
    ASSERT_LE(commit.dump().size(), binrpc::kMaxPayload);
    std::string frames;
    // Ids 1 to 6 are appends, except 4, the oversized commit.
    for (std::uint64_t id = 1; id <= 6; ++id) {
      const ojson message = id == 4 ? commit : binrpc::request(id, "AppendEntry", append);
      frames += binrpc::frame(message.dump());
    }
    // Request 7 reads back the long spine. Its answer can only be replaced.
    frames += binrpc::frame(
        binrpc::request(7, "GetSpine", ojson_of(R"({"spine_id":$1})", {long_spine})).dump());
    Client client = connect(carrier);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send_raw(frames));

    std::map<std::uint64_t, ojson> results;
    // Seven answers, stored by id, so any order is accepted.
    for (int k = 0; k < 7; ++k) {
      const binrpc::Received got = client.read_frame(kServiceLimit);
      ASSERT_EQ(got.status, ReadStatus::Frame) << binrpc::describe_bytes(got.payload);
      auto response = binrpc::parse_response(got.payload);
      ASSERT_TRUE(response) << binrpc::describe_bytes(got.payload);
      results[response->id] = response->result;
    }
    for (const std::uint64_t id : {1, 2, 3, 5, 6}) EXPECT_TRUE(results[id].contains("Ok")) << id;
    // The commit is refused before it runs, with the limit in bytes in its text.
    EXPECT_EQ(results[4],
              ojson_of(R"({"Err":{"InvalidRequest":$1}})",
                       {"answer would exceed the limit of 8388608 bytes for one frame"}));
    // The replaced answer's own size, which varies, sits between the fixed start and end of the
    // text.
    const std::string replaced = results[7]["Err"].value("Internal", "");
    EXPECT_TRUE(replaced.starts_with("answer of ")) << replaced;
    EXPECT_TRUE(replaced.ends_with(" bytes exceeds the limit of 8388608 for one frame"))
        << replaced;

    // Nothing was committed; the five appends were; the connection serves on.
    Session rpc(client);
    const ojson tip = rpc.ok("GetTip", ojson_of(R"({"spine_id":$1})", {spine}));
    // Genesis plus the five appends is 6, so the commit wrote nothing.
    EXPECT_EQ(tip["height"], 6);
    // The tip is a plain append, not a session commit.
    EXPECT_TRUE(tip["entry"]["entry_type"].contains("MetadataUpdate")) << tip;
  }
}

TEST_F(BinaryRpc, AClientThatVanishesLeavesTheOthersServed) {
  LineClient jsonrpc(socket_);
  ASSERT_TRUE(jsonrpc.connected());
  // The number of appends sent on a connection that then closes without reading.
  constexpr std::uint64_t kLeftBehind = 200;
  for (const Carrier carrier : kCarriers) {
    SCOPED_TRACE(carrier_name(carrier));
    const std::string spine = jsonrpc.call(
        "spine.create",
        sorted_json_of(
            R"({"owner":$1,"name":"v"})",
            {did(fmt::format("vanish-{}", carrier_name(carrier)))}))["result"]["spine_id"];
    const ojson append = ojson_of(R"({"spine_id":$1,"entry_type":$2})", {spine, note("gone")});
    std::string burst;
    for (std::uint64_t id = 1; id <= kLeftBehind; ++id) {
      burst += binrpc::frame(binrpc::request(id, "AppendEntry", append).dump());
    }
    {
      // The connection closes at the end of this block, by Client's destructor.
      Client vanishing = connect(carrier);
      ASSERT_TRUE(vanishing.connected());
      ASSERT_TRUE(vanishing.send_raw(burst));
    }  // closed without reading an answer

    Client client = connect(carrier);
    ASSERT_TRUE(client.connected());
    Session rpc(client);
    // Any number of the 200 appends may have run before the service saw the close, so the height
    // lies between 1 and 201.
    ojson tip = rpc.ok("GetTip", ojson_of(R"({"spine_id":$1})", {spine}));
    EXPECT_GE(tip["height"], 1);
    EXPECT_LE(tip["height"], kLeftBehind + 1);
    // JSON-RPC answers for the same spine too.
    EXPECT_TRUE(jsonrpc.call("spine.status", sorted_json_of(R"({"spine_id":$1})", {spine}))
                    .contains("result"));
  }
}

// ---------------------------------------------------------------------------
// Connections per peer address

TEST_F(BinaryRpc, TcpAdmitsTenOpenConnectionsPerPeerAddress) {
  // Held open, because the limit counts connections that are still open.
  std::vector<Client> ten;
  for (int k = 0; k < 10; ++k) {
    ten.push_back(connect(Carrier::Tcp));
    // Each connection must be served before the next opens, so all ten count as open.
    ASSERT_TRUE(served(ten.back(), 1)) << "connection " << k;
  }
  // The eleventh is accepted by the kernel and closed by the service unread.
  Client eleventh = connect(Carrier::Tcp);
  ASSERT_TRUE(eleventh.connected());
  const binrpc::Received refused = eleventh.read_frame(kServiceLimit);
  EXPECT_EQ(refused.status, ReadStatus::Closed) << binrpc::describe_bytes(refused.payload);
  // The service logs the refusal.
  EXPECT_TRUE(service_->wait_for_output("At open channel limit", kServiceLimit)) << service_->out();

  // A second loopback address is a different peer address, so the limit has not been reached for
  // it.
  Client elsewhere = connect(Carrier::Tcp, "127.0.0.2");
  ASSERT_TRUE(elsewhere.connected());
  EXPECT_TRUE(served(elsewhere, 1));
  // The ten admitted connections still serve, with a new id.
  for (Client& open : ten) EXPECT_TRUE(served(open, 2));

  // Once one of the ten has gone, the address is admitted again. Its end
  // reaches the listener after a moment, so ask until then.
  ten.pop_back();
  bool admitted = false;
  // Each try is a fresh connection. A refused one is closed at the end of its pass, so it does not
  // count against the limit.
  for (const auto until = binrpc::Clock::now() + kServiceLimit;
       !admitted && binrpc::Clock::now() < until;) {
    Client again = connect(Carrier::Tcp);
    admitted = served(again, 1);
    if (!admitted) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(admitted);
}

TEST_F(BinaryRpc, HealthCheckCountsTheStoreOnBothFrontEnds) {
  LineClient jsonrpc(socket_);
  ASSERT_TRUE(jsonrpc.connected());
  // The plain health method, with an array of parameters.
  EXPECT_EQ(jsonrpc.call("health", sorted_json_of("[1]"))["result"],
            sorted_json_of(R"({"status":"ok","vantid":"kelvarn","version":"0.9.16"})"));
  // Two spines with four entries between them.
  std::vector<std::string> spines;
  // Two spines, each with a genesis entry.
  for (const char* owner : {"health-a", "health-b"}) {
    const json created =
        jsonrpc.call("spine.create", sorted_json_of(R"({"name":"n","owner":$1})", {did(owner)}));
    ASSERT_TRUE(created.contains("result")) << created;
    spines.push_back(created["result"]["spine_id"]);
  }
  // Two appends to the first spine make 4 entries in all, the count the storage component reports.
  for (const char* value : {"1", "2"}) {
    ASSERT_TRUE(jsonrpc
                    .call("entry.append", sorted_json_of(R"({"spine_id":$1,"entry_type":$2})",
                                                         {spines[0], note(value)}))
                    .contains("result"));
  }

  json detailed =
      jsonrpc.call("health.check", sorted_json_of(R"({"include_details":true})"))["result"];
  ASSERT_TRUE(detailed["report"].is_object()) << detailed;
  EXPECT_TRUE(detailed["report"]["uptime_secs"].is_number_unsigned()) << detailed;
  // Uptime changes between calls, so it is checked for type and then removed before comparing.
  detailed["report"].erase("uptime_secs");
  EXPECT_EQ(detailed,
            sorted_json_of(R"({"status":"Healthy","report":{"name":"kelvarn","version":"0.9.16",)"
                           R"("status":"Healthy","components":[{"name":"storage: 2 spines, )"
                           R"(4 entries","status":"Healthy","message":null}]}})"));
  // Without parameters no details are requested, and the report is null.
  EXPECT_EQ(jsonrpc.call("health.check", nullptr)["result"],
            sorted_json_of(R"({"status":"Healthy","report":null})"));

  for (const Carrier carrier : kCarriers) {
    SCOPED_TRACE(carrier_name(carrier));
    Client client = connect(carrier);
    ASSERT_TRUE(client.connected());
    Session rpc(client);
    // Asks for the same details as the JSON-RPC call.
    ojson body = rpc.ok("HealthCheck", ojson_of(R"({"include_details":true})"));
    EXPECT_EQ(keys(body), (Keys{"status", "report"}));
    EXPECT_EQ(keys(body["report"]),
              (Keys{"name", "version", "status", "uptime_secs", "components"}));
    // The single storage component's members, in order.
    EXPECT_EQ(keys(body["report"]["components"][0]), (Keys{"name", "status", "message"}));
    EXPECT_TRUE(body["report"]["uptime_secs"].is_number_unsigned());
    body["report"].erase("uptime_secs");
    // After uptime is removed the body equals JSON-RPC's detailed answer. The store is unchanged
    // between the two.
    EXPECT_EQ(sorted(body), detailed);
    // An empty request means no details, as with JSON-RPC's null parameters.
    EXPECT_EQ(rpc.ok("HealthCheck", ojson::object()),
              ojson_of(R"({"status":"Healthy","report":null})"));
  }
}

// ---------------------------------------------------------------------------
// Authentication

class EnforcedAuth : public BinaryRpc {
 protected:
  void SetUp() override {
    // Set before the base SetUp runs.
    extra_env_ = {{"KELVARN_AUTH_MODE", "enforced"}};
    BinaryRpc::SetUp();
  }
};

TEST_F(EnforcedAuth, EveryCarrierRefusesProtectedOperations) {
  struct Case {
    std::string_view variant;
    ojson record;
    std::string_view method;
  };
  // Each variant paired with the JSON-RPC method name its refusal text quotes.
  const std::vector<Case> cases = {
      {"CreateSpine", ojson_of(R"({"name":"n","owner":$1})", {did("A")}), "spine.create"},
      {"ListSpines", ojson::object(), "spine.list"},
      {"MintCertificate",
       ojson_of(R"({"spine_id":$1,"cert_type":$2,"owner":$3})",
                {kUnknownId, custom_type(), did("A")}),
       "certificate.mint"},
  };
  for (const Carrier carrier : kCarriers) {
    SCOPED_TRACE(carrier_name(carrier));
    Client client = connect(carrier);
    ASSERT_TRUE(client.connected());
    Session rpc(client);
    for (const Case& c : cases) {
      // The same text on every carrier, naming the JSON-RPC method and the auth mode.
      EXPECT_EQ(rpc.err(c.variant, c.record),
                ojson_of(R"({"PermissionDenied":$1})",
                         {fmt::format("method \"{}\" requires authentication (auth mode: enforced)",
                                      c.method)}));
    }
    // The health check is public.
    EXPECT_EQ(rpc.ok("HealthCheck", ojson::object()),
              ojson_of(R"({"status":"Healthy","report":null})"));
    // The counter before the exchange is the id the refusal must echo.
    const std::uint64_t id = rpc.next_id();
    // The raw string uses the delimiter x because its text contains )".
    EXPECT_EQ(rpc.exchange("CreateSpine", cases[0].record),
              fmt::format(R"({{"request_id":{},"message":{{"Ok":{{"CreateSpine":{{"Err":{{)"
                          R"("PermissionDenied":"method \"spine.create\" requires )"
                          R"x(authentication (auth mode: enforced)"}}}}}}}}}})x",
                          id));
  }
}

TEST_F(EnforcedAuth, JsonRpcServesThePublicHealthMethodsOnly) {
  LineClient jsonrpc(socket_);
  ASSERT_TRUE(jsonrpc.connected());
  // The public health methods answer without authentication.
  EXPECT_EQ(jsonrpc.call("health", nullptr)["result"]["status"], "ok");
  EXPECT_EQ(jsonrpc.call("health.check", nullptr)["result"],
            sorted_json_of(R"({"status":"Healthy","report":null})"));
  EXPECT_EQ(jsonrpc.call("health.liveness", nullptr)["result"],
            sorted_json_of(R"({"status":"alive"})"));
  EXPECT_EQ(jsonrpc.call("health.readiness", nullptr)["result"],
            sorted_json_of(R"({"ready":true,"reason":"storage accessible, 0 spines"})"));
  // A permanence method gets a JSON-RPC error with code -32001.
  EXPECT_EQ(jsonrpc.call("permanence.health_check", nullptr)["error"]["code"], -32001);
}

}  // namespace
}  // namespace kelvarn::e2e
