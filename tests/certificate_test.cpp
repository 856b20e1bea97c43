// Certificates through the real binary and its socket: minting one or a
// batch, transfers, loans and returns in many orders (each refusal with its
// exact text and nothing appended), and the queries that rebuild a
// certificate's lifecycle and history from its home spine, entries appended
// by hand included.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json/nlohmann.hpp"
#include "tests/service_fixture.hpp"

namespace kelvarn::e2e {
namespace {

using nlohmann::json;

// Drives a running service through a line-based RPC client and checks certificate behaviour end to
// end, comparing whole replies rather than single fields. The Certificates fixture starts the
// service through RunningService, opens one LineClient per test, and wraps calls in helpers that
// either hand back a result or record a failure and return an empty value so the test can go on.
// Each test creates its own spines with create_spine and mints into them. It then builds the
// expected records from entry hashes and timestamps read back from the spine, because those come
// from the service clock. The sequence test replays each kSequences row on a fresh spine, collects
// what succeeded in a Story, and from it derives the lifecycle and history the service must
// report. Every refused step is also checked to leave the spine height and the stored certificate
// unchanged.
constexpr std::string_view kUnknownId = "0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e90";
// Used both as a loan duration whose expiry must overflow and as the saturated expiry value that
// the sequence test then expects.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// did("A") gives "did:key:A"; an empty name still yields the bare prefix, which the sequence test
// builds for unused Step fields but never sends.
std::string did(std::string_view name) {
  return fmt::format("did:key:{}", name);
}

// The entry for a mint stores this type as debug text, not JSON (see the expectation after the
// first mint), while the certificate record keeps this JSON shape.
json custom_type() {
  return {{"Custom", {{"type_uri", "urn:x"}, {"schema_version", 2}}}};
}

// What a certificate reports when minted without metadata: every optional field null and
// attributes an empty object, never absent keys.
json empty_metadata() {
  return {{"name", nullptr},
          {"description", nullptr},
          {"image", nullptr},
          {"external_url", nullptr},
          {"attributes", json::object()}};
}

// Loan terms with every field set, so that changes to any of them show.
json loan_terms(std::optional<std::uint64_t> duration) {
  // A missing duration is sent as an explicit null rather than omitted, and the entry and record
  // are expected to carry that null back.
  return {{"duration_secs", duration ? json(*duration) : json(nullptr)},
          {"grace_period_secs", 30},
          {"auto_return", true},
          {"allowed_operations", json::array({"play"})},
          {"forbidden_operations", json::array({"resell"})},
          {"allow_sublend", true},
          {"max_sublend_depth", 2}};
}

// The terms a loan record shows for a loan entry: only the duration and
// auto_return come from the entry.
json recorded_terms(const json& duration, bool auto_return) {
  // Every field other than duration and auto_return differs from loan_terms, so a history that
  // echoed the sent terms instead of reading the entry would fail the comparison.
  return {{"duration_secs", duration},
          {"grace_period_secs", nullptr},
          {"auto_return", auto_return},
          {"allowed_operations", json::array()},
          {"forbidden_operations", json::array()},
          {"allow_sublend", false},
          {"max_sublend_depth", nullptr}};
}

// The certificate entries of `entries` that belong to certificate `id`.
json entries_of(const json& entries, const std::string& id) {
  // Keeps spine order, so the result can be compared directly with the lifecycle list; entries of
  // other kinds or other certificates are dropped.
  json out = json::array();
  for (const json& e : entries) {
    for (const char* kind :
         {"CertificateMint", "CertificateTransfer", "CertificateLoan", "CertificateReturn"}) {
      // contains is checked first because indexing a const nlohmann::json with an absent key is
      // undefined behaviour; an entry matches at most one kind, so it is pushed at most once.
      if (e["entry_type"].contains(kind) && e["entry_type"][kind]["cert_id"] == id) {
        out.push_back(e);
      }
    }
  }
  return out;
}

// The complete verify reply for a healthy certificate; comparing it whole means an extra, missing
// or reordered check name fails the test.
const json kAllChecks = {{"checks_passed",
                          {"Exists", "SpineExists", "MintEntryExists", "MintEntryValid",
                           "OwnerConsistent", "ChainValid"}},
                         {"exists", true},
                         {"valid", true}};

// Adds to the running service one client connected to its socket, plus the owner of each spine
// created, which sealing needs.
class Certificates : public RunningService {
 protected:
  void SetUp() override {
    RunningService::SetUp();
    // Stops before building a client when the base setup already failed fatally, so the connection
    // assertion does not add a second, misleading failure.
    if (HasFatalFailure()) return;
    rpc_ = std::make_unique<LineClient>(socket_);
    ASSERT_TRUE(rpc_->connected());
  }
  void TearDown() override {
    // The client is dropped before the base teardown so its connection is closed while the service
    // is still there.
    rpc_.reset();
    RunningService::TearDown();
  }

  // The result of a call that must succeed.
  json ok(const std::string& method, const json& params) {
    json reply = rpc_->call(method, params);
    // The empty object returned on failure lets callers keep indexing: operator[] on a non-const
    // json inserts null, so later expectations fail instead of the test crashing.
    if (!reply.contains("result")) {
      ADD_FAILURE() << method << " " << params << " -> " << reply;
      return json::object();
    }
    return reply["result"];
  }

  // The error of a call that must fail: its message, after checking its code.
  std::string refused(const std::string& method, const json& params, int code = -32000) {
    json reply = rpc_->call(method, params);
    if (!reply.contains("error")) {
      ADD_FAILURE() << method << " " << params << " was not refused: " << reply;
      // An empty message never equals an expected refusal text, so a call that wrongly succeeds
      // fails twice: here and at the caller's comparison.
      return {};
    }
    // Non-fatal, so the message is still returned and compared even when the code is wrong.
    EXPECT_EQ(reply["error"]["code"], code) << reply;
    return reply["error"]["message"].get<std::string>();
  }

  // A new spine: the service keeps one spine per owner, so each has its own.
  std::string create_spine() {
    // The name comes from the map size, which only grows: the first spine gets owner
    // spine-owner-0, the second spine-owner-1, so no two spines in a test share an owner.
    std::string owner = fmt::format("did:key:spine-owner-{}", spine_owners_.size());
    std::string id = ok("spine.create", {{"owner", owner}, {"name", "certificates"}})["spine_id"];
    // Kept so seal can name the spine's creator as sealer.
    spine_owners_[id] = std::move(owner);
    return id;
  }
  void seal(const std::string& spine) {
    EXPECT_EQ(ok("spine.seal", {{"spine_id", spine}, {"sealer", spine_owners_[spine]}})["success"],
              true);
  }

  // What a refused call must leave as it was: the entry count and the tip.
  json height(const std::string& spine) {
    // A fresh spine already holds one entry at index 0, so after two mints the count is 3 and the
    // tip is the second mint's hash.
    json status = ok("spine.status", {{"spine_id", spine}});
    // A two-element array [entry_count, tip_hash], compared whole so that neither an extra entry
    // nor a rewritten tip goes unnoticed.
    return {status["entry_count"], status["tip_hash"]};
  }

  // {"certificate_id", "mint_hash"}
  json mint(const std::string& spine, std::string_view owner, const json& type = custom_type(),
            const json& metadata = nullptr) {
    json params = {{"spine_id", spine}, {"cert_type", type}, {"owner", std::string(owner)}};
    // Metadata is left out entirely when null, so the service's default metadata is what gets
    // checked.
    if (!metadata.is_null()) params["metadata"] = metadata;
    return ok("certificate.mint", params);
  }

  json certificate(const std::string& id) {
    json got = ok("certificate.get", {{"certificate_id", id}});
    // On a miss the returned value is null, so later field comparisons fail too.
    EXPECT_EQ(got["found"], true) << id;
    return got["certificate"];
  }

  json entry(const std::string& spine, const json& hash) {
    json got = ok("entry.get", {{"spine_id", spine}, {"entry_hash", hash}});
    EXPECT_EQ(got["found"], true) << hash;
    return got["entry"];
  }

  json timestamp(const std::string& spine, const json& hash) {
    return entry(spine, hash)["timestamp"];
  }

  // Appends by hand; the new entry's hash.
  json append(const std::string& spine, const json& entry_type) {
    // The entry goes straight onto the spine; the certificate record is not updated by it, as the
    // hand-appended test relies on.
    return ok("entry.append", {{"spine_id", spine}, {"entry_type", entry_type}})["entry_hash"];
  }

  json all_entries(const std::string& spine) {
    // One page large enough for every entry these tests write, so the list is complete without
    // paging.
    return ok("entry.list", {{"spine_id", spine}, {"limit", 100000}})["entries"];
  }

  std::unique_ptr<LineClient> rpc_;
  // Filled only by create_spine; read by seal.
  std::map<std::string, std::string> spine_owners_;  // by spine id
};

// ---------------------------------------------------------------------------
// Minting

TEST_F(Certificates, MintStoresTheCertificateAtItsEntry) {
  const std::string spine = create_spine();
  const json metadata = {{"name", "Ticket"},
                         {"description", "front row"},
                         {"image", nullptr},
                         {"external_url", "https://example.invalid/t"},
                         {"attributes", {{"seat", "12A"}, {"gate", "B"}}}};
  json first = mint(spine, did("A"));
  json second = mint(spine, did("B"), custom_type(), metadata);
  const std::string id = first["certificate_id"];
  ASSERT_NE(id, second["certificate_id"]);
  // Two mints on a fresh spine: initial entry plus two, tip at the second mint.
  EXPECT_EQ(height(spine), json({3, second["mint_hash"]}));

  // Consecutive entries, each certificate located at its own.
  json first_entry = entry(spine, first["mint_hash"]);
  json second_entry = entry(spine, second["mint_hash"]);
  EXPECT_EQ(first_entry["index"], 1);
  EXPECT_EQ(second_entry["index"], 2);
  EXPECT_EQ(first_entry["entry_type"],
            json({{"CertificateMint",
                   {{"cert_id", id},
                    {"cert_type", R"(Custom { type_uri: "urn:x", schema_version: 2 })"},
                    {"initial_owner", did("A")}}}}));

  // Timestamps and created_at are copied from the reply since the service clock sets them;
  // updated_at must equal created_at while nothing has happened to the certificate.
  json cert = certificate(id);
  const json expected = {
      {"id", id},
      {"cert_type", custom_type()},
      {"version", 1},
      {"owner", did("A")},
      {"holder", nullptr},
      {"mint_info",
       {{"minter", did("A")},
        {"spine", spine},
        {"entry", first["mint_hash"]},
        {"timestamp", cert["mint_info"]["timestamp"]},
        {"authority", nullptr}}},
      {"current_location", {{"spine", spine}, {"entry", first["mint_hash"]}, {"index", 1}}},
      {"state", "Active"},
      {"transfer_count", 0},
      {"active_loan", nullptr},
      {"metadata", empty_metadata()},
      {"created_at", cert["created_at"]},
      {"updated_at", cert["created_at"]},
  };
  EXPECT_EQ(cert, expected);
  // The mint timestamp may not precede the mint entry's own timestamp.
  EXPECT_GE(cert["mint_info"]["timestamp"], first_entry["timestamp"]);

  // The second certificate carries exactly the metadata sent, including the null image and both
  // attributes.
  json other = certificate(second["certificate_id"]);
  EXPECT_EQ(other["metadata"], metadata);
  EXPECT_EQ(other["owner"], did("B"));
  EXPECT_EQ(other["mint_info"]["minter"], did("B"));
  EXPECT_EQ(other["current_location"],
            json({{"spine", spine}, {"entry", second["mint_hash"]}, {"index", 2}}));

  // A freshly minted certificate passes all six checks.
  EXPECT_EQ(ok("certificate.verify", {{"certificate_id", id}}), kAllChecks);
}

// Each case pairs a cert_type with the text its mint entry must hold: strings quoted with escapes
// kept, optional fields as Some or None, and map attributes sorted by key (b sent before a, listed
// a first).
TEST_F(Certificates, MintEntryCarriesTheTypeAsDebugText) {
  struct Case {
    json type;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {custom_type(), R"(Custom { type_uri: "urn:x", schema_version: 2 })"},
      {{{"DigitalCollectible",
         {{"collection_id", "say \"hi\"\n"},
          {"item_number", 7},
          {"total_supply", nullptr},
          {"rarity", "Rare"}}}},
       R"(DigitalCollectible { collection_id: "say \"hi\"\n", item_number: Some(7), total_supply: None, rarity: Some(Rare) })"},
      {{{"GameItem",
         {{"game_id", "g"},
          {"item_type", "sword"},
          {"item_id", "i1"},
          {"attributes", {{"b", "2"}, {"a", "1"}}}}}},
       R"(GameItem { game_id: "g", item_type: "sword", item_id: "i1", attributes: {"a": "1", "b": "2"} })"},
  };
  const std::string spine = create_spine();
  // All cases mint on one spine; SCOPED_TRACE names the failing case by its expected text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json minted = mint(spine, did("A"), c.type);
    EXPECT_EQ(entry(spine, minted["mint_hash"])["entry_type"]["CertificateMint"]["cert_type"],
              c.text);
    // The record keeps the JSON form, so the text conversion is one-way and only in the entry.
    EXPECT_EQ(certificate(minted["certificate_id"])["cert_type"], c.type);
  }
}

TEST_F(Certificates, MintRefusedOnAMissingOrSealedSpine) {
  const json item = {{"cert_type", custom_type()}, {"owner", did("A")}};
  const std::string unknown(kUnknownId);
  // The refusal text names the spine id that was asked for, for single and batch minting alike.
  EXPECT_EQ(refused("certificate.mint",
                    {{"spine_id", unknown}, {"cert_type", custom_type()}, {"owner", did("A")}}),
            "spine not found: " + unknown);
  EXPECT_EQ(
      refused("certificate.mint_batch", {{"spine_id", unknown}, {"items", json::array({item})}}),
      "spine not found: " + unknown);

  const std::string spine = create_spine();
  seal(spine);
  // Taken after the seal so only the refused mints are measured, not whatever sealing itself does
  // to the spine.
  const json sealed = height(spine);
  EXPECT_EQ(refused("certificate.mint",
                    {{"spine_id", spine}, {"cert_type", custom_type()}, {"owner", did("A")}}),
            "spine is sealed: " + spine);
  // A two-item batch on a sealed spine is refused with the same text as a single mint.
  EXPECT_EQ(refused("certificate.mint_batch",
                    {{"spine_id", spine}, {"items", json::array({item, item})}}),
            "spine is sealed: " + spine);
  EXPECT_EQ(height(spine), sealed);
}

TEST_F(Certificates, BatchMintIsAllOrNothing) {
  // A batch of zero items is accepted even for an unknown spine id, answering count 0 and an empty
  // results list.
  EXPECT_EQ(ok("certificate.mint_batch",
               {{"spine_id", std::string(kUnknownId)}, {"items", json::array()}}),
            json({{"count", 0}, {"results", json::array()}}));

  const std::string spine = create_spine();
  const json metadata = {{"name", "second"},
                         {"description", nullptr},
                         {"image", nullptr},
                         {"external_url", nullptr},
                         {"attributes", {{"k", "v"}}}};
  const json items = {
      {{"cert_type", custom_type()}, {"owner", did("A")}},
      {{"cert_type", custom_type()}, {"owner", did("B")}, {"metadata", metadata}},
      {{"cert_type", custom_type()}, {"owner", did("C")}},
  };
  json batch = ok("certificate.mint_batch", {{"spine_id", spine}, {"items", items}});
  EXPECT_EQ(batch["count"], 3);
  // Fatal, because the loop below indexes three results.
  ASSERT_EQ(batch["results"].size(), 3u) << batch;
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    json result = batch["results"][k];
    const json hash = result["mint_hash"];
    const std::string id = result["certificate_id"];
    // Each result holds exactly the id and the hash.
    EXPECT_EQ(result.size(), 2u) << result;
    json e = entry(spine, hash);
    // Items land in the order given, at indices 1, 2 and 3.
    EXPECT_EQ(e["index"], k + 1);
    EXPECT_EQ(e["entry_type"]["CertificateMint"]["cert_id"], id);
    EXPECT_EQ(e["entry_type"]["CertificateMint"]["initial_owner"], items[k]["owner"]);
    json cert = certificate(id);
    EXPECT_EQ(cert["owner"], items[k]["owner"]);
    EXPECT_EQ(cert["mint_info"]["entry"], hash);
    EXPECT_EQ(cert["current_location"],
              json({{"spine", spine}, {"entry", hash}, {"index", k + 1}}));
    // Only the second item carried metadata; the others get the defaults.
    EXPECT_EQ(cert["metadata"], k == 1 ? metadata : empty_metadata());
  }
  // Initial entry plus three mints gives 4, with the last mint at the tip.
  EXPECT_EQ(height(spine), json({4, batch["results"][2]["mint_hash"]}));

  // One bad item refuses the whole batch before anything is appended.
  const json bad_items[] = {
      {{"cert_type", {{"NoSuchKind", json::object()}}}, {"owner", did("D")}},
      {{"cert_type", {{"Custom", {{"type_uri", "urn:x"}}}}}, {"owner", did("D")}},
      {{"cert_type", custom_type()}},
  };
  // The bad items are an unknown type kind, a Custom type without schema_version, and an item
  // without an owner; each is placed after two valid items so any partial append would show.
  const json before = height(spine);
  for (const json& bad : bad_items) {
    SCOPED_TRACE(bad.dump());
    const std::string message =
        refused("certificate.mint_batch",
                {{"spine_id", spine}, {"items", json::array({items[0], items[1], bad})}}, -32602);
    // Only the prefix is fixed; the rest of a parse error's text is not pinned.
    EXPECT_TRUE(message.starts_with("invalid params: ")) << message;
  }
  EXPECT_EQ(height(spine), before);
  std::size_t mints = 0;
  // Still only the three mints of the first batch: a refused batch appended none of its valid
  // items.
  for (const json& e : all_entries(spine)) mints += e["entry_type"].contains("CertificateMint");
  EXPECT_EQ(mints, 3u);
}

// ---------------------------------------------------------------------------
// Transfers, loans and returns in many orders

enum class Op { Transfer, Loan, Return, Seal };

// Seal uses no field. For Return only actor is read; other and duration matter only for transfers
// and loans.
struct Step {
  Op op;
  std::string_view actor = {};  // from, lender or returner
  std::string_view other = {};  // to or borrower
  std::optional<std::uint64_t> duration = {};
  // Empty means the step must succeed; otherwise a template whose {id} and {spine} are filled in
  // before comparing.
  std::string_view refusal = {};  // the error message when the step is refused
};

struct Sequence {
  std::string_view name;
  std::vector<Step> steps;  // after a mint to A
  std::string_view owner;   // afterwards
  std::string_view holder;  // afterwards; empty when not lent
  // The expected transfer_count, which also counts a transfer to the current owner.
  std::uint64_t transfers;
};

// The service repeats the phrase in its message; the test pins the full text exactly as given.
constexpr std::string_view kNotOwner = "not certificate owner: not certificate owner";
constexpr std::string_view kLoaned = "invalid request: certificate is loaned: {id}";
constexpr std::string_view kNotLoaned = "invalid request: certificate not loaned";
constexpr std::string_view kNotInChain = "invalid request: returner not in relending chain";
// The refusal on a sealed spine comes only after ownership and loan checks pass, as the sealed
// sequences show by failing earlier checks with their own messages.
constexpr std::string_view kSealed = "spine is sealed: {spine}";

// Each row starts from one mint to A on its own spine. The kMaxU64 duration row checks that the
// expiry saturates instead of wrapping; the last two rows seal the home spine mid-way and expect
// ownership, loan and holder refusals to win over the sealed refusal.
const std::vector<Sequence> kSequences = {
    {"a loan blocks transfers until returned",
     {{Op::Loan, "A", "B", 60},
      {Op::Transfer, "A", "C", {}, kLoaned},
      {Op::Return, "B"},
      {Op::Transfer, "A", "C"}},
     "C",
     "",
     1},
    {"only the owner transfers or lends",
     {{Op::Transfer, "B", "C", {}, kNotOwner},
      {Op::Loan, "B", "C", 60, kNotOwner},
      {Op::Loan, "C", "A", {}, kNotOwner}},
     "A",
     "",
     0},
    {"an active certificate cannot be returned",
     {{Op::Return, "A", {}, {}, kNotLoaned}, {Op::Return, "B", {}, {}, kNotLoaned}},
     "A",
     "",
     0},
    {"only the borrower returns",
     {{Op::Loan, "A", "B", 60},
      {Op::Return, "A", {}, {}, kNotInChain},
      {Op::Return, "C", {}, {}, kNotInChain}},
     "A",
     "B",
     0},
    {"a loan without duration", {{Op::Loan, "A", "B"}}, "A", "B", 0},
    {"a loan's expiry saturates", {{Op::Loan, "A", "B", kMaxU64}}, "A", "B", 0},
    {"two transfers in a row",
     {{Op::Transfer, "A", "B"}, {Op::Transfer, "A", "C", {}, kNotOwner}, {Op::Transfer, "B", "C"}},
     "C",
     "",
     2},
    {"a lent certificate is not lent again, nor passed on by its holder",
     {{Op::Loan, "A", "B", 60},
      {Op::Loan, "A", "C", 60, kLoaned},
      {Op::Loan, "B", "C", {}, kNotOwner},
      {Op::Transfer, "B", "C", {}, kNotOwner}},
     "A",
     "B",
     0},
    {"the new owner lends to the old",
     {{Op::Transfer, "A", "B"},
      {Op::Loan, "A", "C", {}, kNotOwner},
      {Op::Loan, "B", "A", 60},
      {Op::Transfer, "B", "C", {}, kLoaned},
      {Op::Return, "B", {}, {}, kNotInChain},
      {Op::Return, "A"}},
     "B",
     "",
     1},
    {"the owner borrows its own certificate",
     {{Op::Loan, "A", "A", 60}, {Op::Transfer, "A", "B", {}, kLoaned}, {Op::Return, "A"}},
     "A",
     "",
     0},
    {"a second loan after a return",
     {{Op::Loan, "A", "B", 60},
      {Op::Return, "B"},
      {Op::Return, "B", {}, {}, kNotLoaned},
      {Op::Loan, "A", "C"},
      {Op::Return, "B", {}, {}, kNotInChain}},
     "A",
     "C",
     0},
    {"a transfer to the owner itself counts", {{Op::Transfer, "A", "A"}}, "A", "", 1},
    {"a sealed home spine refuses a return, after the checks",
     {{Op::Loan, "A", "B", 60},
      {Op::Seal},
      {Op::Return, "B", {}, {}, kSealed},
      {Op::Return, "C", {}, {}, kNotInChain},
      {Op::Transfer, "A", "C", {}, kLoaned}},
     "A",
     "B",
     0},
    {"a sealed home spine refuses transfers and loans, after the checks",
     {{Op::Seal},
      {Op::Transfer, "A", "B", {}, kSealed},
      {Op::Loan, "A", "B", 60, kSealed},
      {Op::Loan, "B", "A", 60, kNotOwner},
      {Op::Return, "A", {}, {}, kNotLoaned}},
     "A",
     "",
     0},
};

// What the steps that went through did, to compare the answers with.
struct Story {
  // One record per owner in turn; the first comes from the mint.
  struct Owner {
    std::string owner;
    json entry;  // the mint or the transfer
  };
  struct Loan {
    json entry;
    std::string lender, borrower;
    std::optional<std::uint64_t> duration;
    // Stays null while the loan is open; set when a return succeeds, which always closes the
    // latest loan.
    json returned = nullptr;  // the return entry
  };
  std::string id, spine;
  // Where the certificate record must point after the last successful step.
  json location;  // of the last certificate entry
  std::vector<Owner> owners;
  std::vector<Loan> loans;
  // Starts at 1 for the mint; grows by one per successful transfer, loan or return, never for a
  // seal or a refusal.
  std::size_t entries = 1;  // the certificate's
};

TEST_F(Certificates, TransfersLoansAndReturnsInEveryOrder) {
  for (const Sequence& seq : kSequences) {
    SCOPED_TRACE(seq.name);
    Story story;
    story.spine = create_spine();
    json minted = mint(story.spine, did("A"));
    story.id = minted["certificate_id"];
    story.location = {{"spine", story.spine}, {"entry", minted["mint_hash"]}, {"index", 1}};
    story.owners.push_back({did("A"), minted["mint_hash"]});

    for (std::size_t k = 0; k < seq.steps.size(); ++k) {
      const Step& step = seq.steps[k];
      SCOPED_TRACE(fmt::format("step {}", k + 1));
      // Snapshots taken before every step so a refused step can be shown to change nothing.
      const json before = height(story.spine);
      const json cert_before = certificate(story.id);
      // Built for every step, even when a name is empty, because only the calls below read them.
      const std::string actor = did(step.actor), other = did(step.other);
      json reply;
      switch (step.op) {
        case Op::Transfer:
          reply = rpc_->call("certificate.transfer",
                             {{"certificate_id", story.id}, {"from", actor}, {"to", other}});
          break;
        case Op::Loan:
          reply = rpc_->call("certificate.loan", {{"certificate_id", story.id},
                                                  {"lender", actor},
                                                  {"borrower", other},
                                                  {"terms", loan_terms(step.duration)}});
          break;
        case Op::Return:
          reply =
              rpc_->call("certificate.return", {{"certificate_id", story.id}, {"returner", actor}});
          break;
        case Op::Seal:
          seal(story.spine);
          EXPECT_EQ(certificate(story.id), cert_before);
          // A seal has no RPC reply to check and appends no certificate entry, so the rest of the
          // step is skipped and the record must be unchanged.
          continue;
      }

      if (!step.refusal.empty()) {
        // fmt::runtime is needed since the template is not a compile-time string; fmt ignores
        // named arguments a template does not use, so kNotOwner passes through as is.
        const std::string message = fmt::format(
            fmt::runtime(step.refusal), fmt::arg("id", story.id), fmt::arg("spine", story.spine));
        // The whole error object is compared, so any extra field in the error fails the step.
        EXPECT_EQ(reply["error"], json({{"code", -32000}, {"message", message}})) << reply;
        EXPECT_EQ(height(story.spine), before);
        EXPECT_EQ(certificate(story.id), cert_before);
        continue;
      }
      ASSERT_TRUE(reply.contains("result")) << reply;
      json result = reply["result"];
      EXPECT_EQ(result["success"], true);
      // The new entry's index is the count before the step: after the mint the count is 2, so the
      // first successful step lands at index 2.
      const std::uint64_t index = before[0];
      json expected_type;
      json hash;
      switch (step.op) {
        case Op::Transfer:
          hash = result["transfer_hash"];
          expected_type = {
              {"CertificateTransfer", {{"cert_id", story.id}, {"from", actor}, {"to", other}}}};
          story.owners.push_back({other, hash});
          break;
        case Op::Loan:
          hash = result["loan_hash"];
          expected_type = {{"CertificateLoan",
                            {{"cert_id", story.id},
                             {"lender", actor},
                             {"borrower", other},
                             {"duration_secs", loan_terms(step.duration)["duration_secs"]},
                             {"auto_return", true}}}};
          story.loans.push_back({hash, actor, other, step.duration});
          break;
        case Op::Return:
          hash = result["return_hash"];
          // Fatal, because a successful return in these tables always follows a loan and the next
          // line reads the latest one.
          ASSERT_FALSE(story.loans.empty());
          expected_type = {{"CertificateReturn",
                            {{"cert_id", story.id}, {"loan_entry", story.loans.back().entry}}}};
          // A return is tied to the most recent loan.
          story.loans.back().returned = hash;
          break;
        case Op::Seal:
          break;
      }
      // Exactly success plus the one hash.
      EXPECT_EQ(result.size(), 2u) << result;
      // One more entry, and it is the new tip.
      EXPECT_EQ(height(story.spine), json({index + 1, hash}));
      json appended = entry(story.spine, hash);
      EXPECT_EQ(appended["entry_type"], expected_type);
      story.location = {{"spine", story.spine}, {"entry", hash}, {"index", index}};
      json after = certificate(story.id);
      EXPECT_EQ(after["current_location"], story.location);
      // updated_at follows the appended entry; for a loan it is exactly the loan's start time.
      EXPECT_GE(after["updated_at"], appended["timestamp"]);
      if (step.op == Op::Loan) {
        EXPECT_EQ(after["updated_at"], after["active_loan"]["started_at"]);
      }
      ++story.entries;
    }

    // The record.
    json cert = certificate(story.id);
    EXPECT_EQ(cert["owner"], did(seq.owner));
    EXPECT_EQ(cert["transfer_count"], seq.transfers);
    // The version stays 1 through transfers, loans and returns.
    EXPECT_EQ(cert["version"], 1);
    EXPECT_EQ(cert["mint_info"]["minter"], did("A"));
    EXPECT_EQ(cert["current_location"], story.location);
    // An empty holder in the table means no open loan is expected.
    if (seq.holder.empty()) {
      EXPECT_EQ(cert["state"], "Active");
      EXPECT_EQ(cert["holder"], nullptr);
      EXPECT_EQ(cert["active_loan"], nullptr);
    } else {
      ASSERT_FALSE(story.loans.empty());
      ASSERT_TRUE(cert["active_loan"].is_object()) << cert;
      const Story::Loan& loan = story.loans.back();
      EXPECT_EQ(cert["state"], json({{"Loaned", {{"loan_entry", loan.entry}}}}));
      EXPECT_EQ(cert["holder"], did(seq.holder));
      const std::uint64_t started = cert["active_loan"]["started_at"];
      json expires = nullptr;
      if (loan.duration) {
        // Durations are in seconds and started_at in nanoseconds: started 5,000,000,000 with 60 s
        // gives 65,000,000,000. The check avoids overflow; with kMaxU64 as the duration the
        // quotient is smaller, so expires is kMaxU64.
        expires = *loan.duration > (kMaxU64 - started) / 1'000'000'000
                      ? kMaxU64
                      : started + *loan.duration * 1'000'000'000;
      }
      // No sequence sublends, so the chain holds just the one borrower.
      const json link = {{"borrower", did(seq.holder)}, {"loan_entry", loan.entry}};
      EXPECT_EQ(cert["active_loan"], json({{"loan_entry", loan.entry},
                                           {"borrower", did(seq.holder)},
                                           {"terms", loan_terms(loan.duration)},
                                           {"started_at", started},
                                           {"expires_at", expires},
                                           {"waypoint", nullptr},
                                           {"waypoint_anchor", nullptr},
                                           {"relending_chain", {{"links", json::array({link})}}}}));
      // The loan starts no earlier than its entry's timestamp.
      EXPECT_GE(started, timestamp(story.spine, loan.entry));
    }
    EXPECT_EQ(ok("certificate.verify", {{"certificate_id", story.id}}), kAllChecks);

    // The lifecycle: the certificate's entries of the home spine, in order.
    json lifecycle = ok("certificate.lifecycle", {{"certificate_id", story.id}});
    const json own = entries_of(all_entries(story.spine), story.id);
    // Mint plus every successful step, and nothing else of this certificate on the spine.
    EXPECT_EQ(own.size(), story.entries);
    EXPECT_EQ(lifecycle["entries"], own);
    EXPECT_EQ(lifecycle["count"], own.size());

    // The history, rebuilt from those entries.
    json owners = json::array();
    // The first owner acquired by mint, each later one by transfer from the one before; until is
    // the next owner's entry time, null for the current owner. A transfer from A to A yields a
    // second record for A.
    for (std::size_t k = 0; k < story.owners.size(); ++k) {
      const Story::Owner& o = story.owners[k];
      owners.push_back(
          {{"owner", o.owner},
           {"acquisition",
            k == 0 ? json("Mint") : json({{"Transfer", {{"from", story.owners[k - 1].owner}}}})},
           {"entry", o.entry},
           {"spine", story.spine},
           {"from", timestamp(story.spine, o.entry)},
           {"until", k + 1 < story.owners.size() ? timestamp(story.spine, story.owners[k + 1].entry)
                                                 : json(nullptr)}});
    }
    json loans = json::array();
    // Loan records show recorded_terms: only duration and the auto_return true that loan_terms
    // sends come from the entry.
    for (const Story::Loan& l : story.loans) {
      const bool returned = !l.returned.is_null();
      loans.push_back({{"loan_entry", l.entry},
                       {"lender", l.lender},
                       {"borrower", l.borrower},
                       {"terms", recorded_terms(loan_terms(l.duration)["duration_secs"], true)},
                       {"started_at", timestamp(story.spine, l.entry)},
                       {"ended_at", returned ? timestamp(story.spine, l.returned) : json(nullptr)},
                       {"return_entry", l.returned}});
    }
    json history = ok("certificate.history", {{"certificate_id", story.id}});
    // history embeds the same record certificate.get returns.
    EXPECT_EQ(history["certificate"], cert);
    EXPECT_EQ(history["ownership_records"], owners);
    EXPECT_EQ(history["loan_records"], loans);

    // And it agrees with the record: the last owner, the open loan.
    EXPECT_EQ(history["ownership_records"].back()["owner"], cert["owner"]);
    json open = json::array();
    // A loan record is open when it has no end time; at most one may be open, matching
    // active_loan.
    for (const json& record : history["loan_records"]) {
      if (record["ended_at"].is_null()) open.push_back(record);
    }
    if (cert["active_loan"].is_null()) {
      EXPECT_EQ(open.size(), 0u);
    } else {
      ASSERT_EQ(open.size(), 1u);
      EXPECT_EQ(open[0]["loan_entry"], cert["active_loan"]["loan_entry"]);
      EXPECT_EQ(open[0]["borrower"], cert["active_loan"]["borrower"]);
      EXPECT_EQ(open[0]["terms"]["duration_secs"], cert["active_loan"]["terms"]["duration_secs"]);
    }
  }
}

// ---------------------------------------------------------------------------
// Queries

TEST_F(Certificates, EntriesAppendedByHandCountInLifecycleAndHistory) {
  const std::string spine = create_spine();
  // A second spine: entries there about x must not count, since the queries read x's home spine
  // only.
  const std::string elsewhere = create_spine();
  json x_mint = mint(spine, did("A"));
  json y_mint = mint(spine, did("A"));
  const std::string x = x_mint["certificate_id"];
  const std::string y = y_mint["certificate_id"];
  json handed =
      ok("certificate.transfer", {{"certificate_id", x}, {"from", did("A")}, {"to", did("B")}});
  const json transferred = handed["transfer_hash"];
  const json record = certificate(x);

  // Appended without the service's checks: B hands x to Z, though the record still says B.
  const json by_hand = append(
      spine, {{"CertificateTransfer", {{"cert_id", x}, {"from", did("B")}, {"to", did("Z")}}}});
  // Not a certificate entry, so it must not appear in any lifecycle.
  append(spine, {{"MetadataUpdate", {{"field", "note"}, {"value", "not a certificate entry"}}}});
  const json y_transfer = append(
      spine, {{"CertificateTransfer", {{"cert_id", y}, {"from", did("A")}, {"to", did("Q")}}}});
  append(elsewhere,
         {{"CertificateTransfer", {{"cert_id", x}, {"from", did("Z")}, {"to", did("W")}}}});
  const json loan = append(spine, {{"CertificateLoan",
                                    {{"cert_id", x},
                                     {"lender", did("Z")},
                                     {"borrower", did("W")},
                                     {"duration_secs", nullptr},
                                     {"auto_return", false}}}});
  const json usage = {{"duration_nanos", 5},
                      {"operation_count", 2},
                      {"operation_types", json::array({"play"})},
                      {"waypoint_summary", nullptr}};
  const json returned = append(
      spine,
      {{"CertificateReturn", {{"cert_id", x}, {"loan_entry", loan}, {"usage_summary", usage}}}});
  // A return of no loan: listed, but matched to nothing.
  const json stray =
      append(spine, {{"CertificateReturn", {{"cert_id", x}, {"loan_entry", transferred}}}});

  // The record did not follow the entries.
  EXPECT_EQ(certificate(x), record);
  // Operations go by the record: x is not loaned, and Z is not its owner there.
  EXPECT_EQ(refused("certificate.return", {{"certificate_id", x}, {"returner", did("W")}}),
            kNotLoaned);
  EXPECT_EQ(refused("certificate.transfer",
                    {{"certificate_id", x}, {"from", did("Z")}, {"to", did("A")}}),
            kNotOwner);

  json lifecycle = ok("certificate.lifecycle", {{"certificate_id", x}});
  json expected = json::array();
  // Six entries in spine order; y's entries, the metadata entry and the entry on the other spine
  // are excluded.
  for (const json& hash : {x_mint["mint_hash"], transferred, by_hand, loan, returned, stray}) {
    expected.push_back(entry(spine, hash));
  }
  EXPECT_EQ(lifecycle, json({{"count", 6}, {"entries", expected}}));

  json history = ok("certificate.history", {{"certificate_id", x}});
  EXPECT_EQ(history["certificate"], record);
  const auto owner = [&](std::string_view who, const json& acquisition, const json& at,
                         const json& until) {
    return json{{"owner", did(who)}, {"acquisition", acquisition},   {"entry", at},
                {"spine", spine},    {"from", timestamp(spine, at)}, {"until", until}};
  };
  // History follows the entries, not the record: A, then B, then Z from the hand-made transfer,
  // with Z as the open owner.
  EXPECT_EQ(history["ownership_records"],
            json({owner("A", "Mint", x_mint["mint_hash"], timestamp(spine, transferred)),
                  owner("B", {{"Transfer", {{"from", did("A")}}}}, transferred,
                        timestamp(spine, by_hand)),
                  owner("Z", {{"Transfer", {{"from", did("B")}}}}, by_hand, nullptr)}));
  // One record only: terms from the loan entry with auto_return false, and usage_summary carried
  // over from the matching return; the stray return creates nothing.
  EXPECT_EQ(history["loan_records"], json::array({{{"loan_entry", loan},
                                                   {"lender", did("Z")},
                                                   {"borrower", did("W")},
                                                   {"terms", recorded_terms(nullptr, false)},
                                                   {"started_at", timestamp(spine, loan)},
                                                   {"ended_at", timestamp(spine, returned)},
                                                   {"return_entry", returned},
                                                   {"usage_summary", usage}}}));

  // The other certificate of the spine sees only its own entries.
  json y_lifecycle = ok("certificate.lifecycle", {{"certificate_id", y}});
  // Two entries: y's mint and its hand-made transfer, none of x's.
  EXPECT_EQ(y_lifecycle,
            json({{"count", 2},
                  {"entries", {entry(spine, y_mint["mint_hash"]), entry(spine, y_transfer)}}}));
  json y_history = ok("certificate.history", {{"certificate_id", y}});
  EXPECT_EQ(y_history["ownership_records"].size(), 2u);
  EXPECT_EQ(y_history["ownership_records"][1]["owner"], did("Q"));
  EXPECT_EQ(y_history["loan_records"], json::array());
  // Again the record stays with A while history ends at Q.
  EXPECT_EQ(certificate(y)["owner"], did("A"));

  // Still valid: the mint entry and the current entry are both there.
  EXPECT_EQ(ok("certificate.verify", {{"certificate_id", x}}), kAllChecks);
}

TEST_F(Certificates, UnknownCertificates) {
  const std::string id(kUnknownId);
  // Lookups of an unknown id answer normally with found false; verify answers exists false, valid
  // false and no checks.
  EXPECT_EQ(ok("certificate.get", {{"certificate_id", id}}),
            json({{"certificate", nullptr}, {"found", false}}));
  EXPECT_EQ(ok("certificate.verify", {{"certificate_id", id}}),
            json({{"checks_passed", json::array()}, {"exists", false}, {"valid", false}}));

  const std::string not_found = "certificate not found: " + id;
  const std::pair<std::string, json> refusals[] = {
      {"certificate.lifecycle", {{"certificate_id", id}}},
      {"certificate.history", {{"certificate_id", id}}},
      {"certificate.transfer", {{"certificate_id", id}, {"from", did("A")}, {"to", did("B")}}},
      {"certificate.loan",
       {{"certificate_id", id},
        {"lender", did("A")},
        {"borrower", did("B")},
        {"terms", loan_terms(60)}}},
      {"certificate.return", {{"certificate_id", id}, {"returner", did("A")}}},
  };
  // Every operation on an unknown id is refused with the same not-found text and the default code.
  for (const auto& [method, params] : refusals) {
    EXPECT_EQ(refused(method, params), not_found) << method;
  }
  const std::string malformed =
      refused("certificate.get", {{"certificate_id", "not-a-uuid"}}, -32602);
  EXPECT_TRUE(malformed.starts_with("invalid params: ")) << malformed;
}

}  // namespace
}  // namespace kelvarn::e2e
