// Certificate history rebuilt from entries, its JSON form, loading it from the
// store, and the relending chain.

#include "core/service/certificate_history.hpp"

#include <gtest/gtest.h>

#include "core/types/spine.hpp"
#include "testing/support/record_forms.hpp"
#include "testing/support/record_forms_extras.hpp"

namespace kelvarn::core {
namespace {

using ET = EntryType;

// kCert is the certificate every helper entry names; kOtherCert differs only in its last character
// and marks entries that loading must leave out.
const Uuid kCert = *Uuid::parse("0192d4e8-1234-7abc-8def-0123456789ab");
const Uuid kOtherCert = *Uuid::parse("0192d4e8-1234-7abc-8def-0123456789ac");
const Uuid kSpine = *Uuid::parse("0192d4e8-0000-7000-8000-000000000001");
// kSpine as the JSON writers print it: a quoted string.
const std::string kSpineText = "\"0192d4e8-0000-7000-8000-000000000001\"";

// Every byte set to b, giving distinct hashes that are easy to spell in expected values.
Hash32 hash_of(std::uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// The JSON array of hash_of(b).
std::string arr(int b) {
  std::string s = "[";
  // A comma goes before every number but the first, so arr(3) is an array of 32 threes.
  for (int k = 0; k < 32; ++k) s += (k ? "," : "") + std::to_string(b);
  return s + "]";
}

// The certificate each history is built for; tests compare it with the history's own copy.
Certificate test_certificate() {
  return Certificate::create(kCert, CertificateType{CertificateType::Custom{"urn:t", 1}}, "did:a",
                             MintInfo{"did:a", kSpine, hash_of(1), 1, std::nullopt});
}

// Every test entry sits on kSpine with a fixed committer, and its timestamp is the time the
// history records for ownership and loans.
Entry at(std::uint64_t timestamp, EntryType type) {
  Entry e;
  e.index = timestamp;  // distinct entries hash differently
  e.spine_id = kSpine;
  e.timestamp = timestamp;
  e.committer = "did:committer";
  e.entry_type = std::move(type);
  return e;
}

// These factories all name kCert, so each entry they make counts as a history entry of the test
// certificate.
Entry mint(std::uint64_t t, const char* owner) {
  return at(t, ET::CertificateMint{kCert, "Custom", owner});
}
Entry transfer(std::uint64_t t, const char* from, const char* to) {
  return at(t, ET::CertificateTransfer{kCert, from, to});
}
Entry loan(std::uint64_t t, const char* lender, const char* borrower,
           std::optional<std::uint64_t> duration = std::nullopt, bool auto_return = false) {
  return at(t, ET::CertificateLoan{kCert, lender, borrower, duration, auto_return});
}
// The usage summary is boxed only when one is given; otherwise the return carries none.
Entry give_back(std::uint64_t t, const Hash32& loan_entry,
                std::optional<UsageSummary> summary = std::nullopt) {
  ET::CertificateReturn r{kCert, loan_entry, std::nullopt};
  if (summary) r.usage_summary = Boxed<UsageSummary>(std::move(*summary));
  return at(t, std::move(r));
}

// The hash the history records for a hashable entry; value() throws when the entry cannot be
// hashed, so this is used only on entries that can be.
Hash32 hash(const Entry& e) {
  return e.compute_hash().value();
}

// Only the operation count varies, so summaries built with different counts compare unequal.
UsageSummary summary(std::uint64_t ops) {
  UsageSummary s;
  s.duration_nanos = 5;
  s.operation_count = ops;
  s.operation_types = {"read"};
  return s;
}

TEST(CertificateHistoryRecords, MintAndTransfersMakeOwnershipPeriods) {
  const std::vector<Entry> entries = {
      mint(10, "did:a"),
      at(15, ET::MetadataUpdate{"k", "v"}),  // not a certificate entry: skipped
      transfer(20, "did:a", "did:b"),
      transfer(30, "did:b", "did:c"),
  };
  const Certificate cert = test_certificate();
  const CertificateHistory h = certificate_history_records(cert, entries);
  EXPECT_EQ(h.certificate, cert);
  // Each period ends when the next transfer starts: did:a holds from 10 to 20, did:b from 20 to
  // 30, and did:c from 30 on.
  const std::vector<OwnershipRecord> want = {
      {"did:a", hash(entries[0]), kSpine, 10, 20, Acquisition{Acquisition::Mint{}}},
      {"did:b", hash(entries[2]), kSpine, 20, 30, Acquisition{Acquisition::Transfer{"did:a"}}},
      {"did:c", hash(entries[3]), kSpine, 30, std::nullopt,
       Acquisition{Acquisition::Transfer{"did:b"}}},
  };
  EXPECT_EQ(h.ownership_records, want);
  EXPECT_TRUE(h.loan_records.empty());
}

// With nothing open before it, the transfer closes nothing and opens the only period; its
// acquisition still names did:a as sender.
TEST(CertificateHistoryRecords, TransferWithoutMintOpensOnePeriod) {
  const std::vector<Entry> entries = {transfer(20, "did:a", "did:b")};
  const CertificateHistory h = certificate_history_records(test_certificate(), entries);
  const std::vector<OwnershipRecord> want = {
      {"did:b", hash(entries[0]), kSpine, 20, std::nullopt,
       Acquisition{Acquisition::Transfer{"did:a"}}},
  };
  EXPECT_EQ(h.ownership_records, want);
}

TEST(CertificateHistoryRecords, EmptyListKeepsTheCertificate) {
  const Certificate cert = test_certificate();
  // An empty span still yields the certificate copy, with both record lists empty.
  const CertificateHistory h = certificate_history_records(cert, std::span<const Entry>{});
  EXPECT_EQ(h.certificate, cert);
  EXPECT_TRUE(h.ownership_records.empty());
  EXPECT_TRUE(h.loan_records.empty());
}

TEST(CertificateHistoryRecords, ReturnClosesItsLoanAndLeavesOwnershipAlone) {
  const Entry m = mint(10, "did:a");
  // Duration 3600 and auto_return true go into the loan record's terms; every other term keeps its
  // default.
  const Entry l = loan(20, "did:a", "did:b", 3600, true);
  const Entry r = give_back(30, hash(l), summary(4));
  const Entry open = loan(40, "did:a", "did:c");
  const CertificateHistory h =
      certificate_history_records(test_certificate(), std::vector<Entry>{m, l, r, open});

  ASSERT_EQ(h.ownership_records.size(), 1u);
  EXPECT_EQ(h.ownership_records[0].owner, "did:a");
  EXPECT_FALSE(h.ownership_records[0].until);  // a loan ends no ownership period

  LoanTerms terms;
  terms.duration_secs = 3600;
  terms.auto_return = true;
  // Fields in declaration order: loan entry, lender, borrower, terms, start, end, return entry,
  // summary. The loan at 40 has no return, so its end fields stay empty.
  const std::vector<LoanRecord> want = {
      {hash(l), "did:a", "did:b", terms, 20, 30, hash(r), summary(4)},
      {hash(open), "did:a", "did:c", LoanTerms{}, 40, std::nullopt, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(h.loan_records, want);
}

TEST(CertificateHistoryRecords, ReturnsMatchOnlyEarlierLoansAndTheLatestWins) {
  const Entry l = loan(20, "did:a", "did:b");
  const Entry early = give_back(10, hash(l), summary(1));  // before its loan: ignored
  const Entry first = give_back(30, hash(l), summary(2));
  const Entry second = give_back(40, hash(l));  // no summary: replaces the first one's
  // Matching follows list order alone: early, loan, first, second. Timestamps play no part in it.
  const CertificateHistory h =
      certificate_history_records(test_certificate(), std::vector<Entry>{early, l, first, second});
  ASSERT_EQ(h.loan_records.size(), 1u);
  // The end time 40 and the return hash come from second, and the summary(2) set by first was
  // cleared when second matched.
  EXPECT_EQ(h.loan_records[0].ended_at, 40u);
  EXPECT_EQ(h.loan_records[0].return_entry, hash(second));
  EXPECT_FALSE(h.loan_records[0].usage_summary);

  // With only the early return ahead of the loan, the loan stays open.
  const CertificateHistory only_early =
      certificate_history_records(test_certificate(), std::vector<Entry>{early, l});
  ASSERT_EQ(only_early.loan_records.size(), 1u);
  EXPECT_FALSE(only_early.loan_records[0].ended_at);
  EXPECT_FALSE(only_early.loan_records[0].return_entry);
}

TEST(CertificateHistoryRecords, RepeatedLoanEntryIsMatchedToItsLaterRecord) {
  const Entry l = loan(20, "did:a", "did:b");
  const Entry r = give_back(30, hash(l));
  const CertificateHistory h =
      certificate_history_records(test_certificate(), std::vector<Entry>{l, l, r});
  // The same loan entry twice gives two records with one hash. The map now points at index 1, so
  // the return closes that record and record 0 stays open.
  ASSERT_EQ(h.loan_records.size(), 2u);
  EXPECT_FALSE(h.loan_records[0].ended_at);
  EXPECT_EQ(h.loan_records[1].ended_at, 30u);
}

TEST(CertificateHistoryRecords, UnhashableEntryIsRecordedUnderZeroHash) {
  const Entry l = loan(20, "did:a", "did:b");
  UsageSummary s = summary(1);
  // A binary JSON value makes compute_hash fail for the return entry, while the loan entry still
  // hashes.
  s.custom["blob"] = nlohmann::json::binary({1, 2});  // has no canonical form
  const Entry r = give_back(30, hash(l), s);
  ASSERT_FALSE(r.compute_hash());
  const CertificateHistory h =
      certificate_history_records(test_certificate(), std::vector<Entry>{l, r});
  ASSERT_EQ(h.loan_records.size(), 1u);
  EXPECT_EQ(h.loan_records[0].ended_at, 30u);
  // The return still matches, because matching uses the loan hash it names, not its own. Only its
  // own hash is recorded as Hash32{}.
  EXPECT_EQ(h.loan_records[0].return_entry, Hash32{});
  EXPECT_EQ(h.loan_records[0].usage_summary, s);
}

// ------------------------------------------------------------------ JSON form

TEST(CertificateHistoryForm, OwnershipRecordsOnBothWriters) {
  using A = Acquisition;
  // Each case holds a record, the text writer's output in field-declaration order, and the value
  // writer's output after dump, which lists keys alphabetically.
  struct Case {
    OwnershipRecord record;
    std::string text;
    std::string value;
  };
  // head is the declaration-order prefix every text form shares. In the sorted form the entry key
  // follows acquisition, so sorted_tail begins with it.
  const std::string head = R"({"owner":"did:o","entry":)" + arr(3) + R"(,"spine":)" + kSpineText;
  const std::string sorted_tail = R"(,"entry":)" + arr(3);
  // Mint is written as a bare string; each other acquisition is an object keyed by its variant
  // name. An open period writes until as null.
  const std::vector<Case> cases = {
      {{"did:o", hash_of(3), kSpine, 5, std::nullopt, A{A::Mint{}}},
       head + R"(,"from":5,"until":null,"acquisition":"Mint"})",
       R"({"acquisition":"Mint")" + sorted_tail + R"(,"from":5,"owner":"did:o","spine":)" +
           kSpineText + R"(,"until":null})"},
      {{"did:o", hash_of(3), kSpine, 5, 9, A{A::Transfer{"did:p"}}},
       head + R"(,"from":5,"until":9,"acquisition":{"Transfer":{"from":"did:p"}}})",
       R"({"acquisition":{"Transfer":{"from":"did:p"}})" + sorted_tail +
           R"(,"from":5,"owner":"did:o","spine":)" + kSpineText + R"(,"until":9})"},
      {{"did:o", hash_of(3), kSpine, 5, std::nullopt, A{A::Inherited{"did:q"}}},
       head + R"(,"from":5,"until":null,"acquisition":{"Inherited":{"from":"did:q"}}})",
       R"({"acquisition":{"Inherited":{"from":"did:q"}})" + sorted_tail +
           R"(,"from":5,"owner":"did:o","spine":)" + kSpineText + R"(,"until":null})"},
      {{"did:o", hash_of(3), kSpine, 5, std::nullopt, A{A::LoanReturn{"did:r"}}},
       head + R"(,"from":5,"until":null,"acquisition":{"LoanReturn":{"borrower":"did:r"}}})",
       R"({"acquisition":{"LoanReturn":{"borrower":"did:r"}})" + sorted_tail +
           R"(,"from":5,"owner":"did:o","spine":)" + kSpineText + R"(,"until":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write_json_text(c.record), c.text);
    EXPECT_EQ(json::dump(json::write_json_value(c.record)), c.value);
    kelvarn::testing::expect_round_trip(c.record);
  }
}

TEST(CertificateHistoryForm, OpenLoanWritesNullsButNoUsageSummary) {
  // The default LoanTerms in declaration order, and below it the same fields sorted by key, as the
  // value writer prints them.
  const std::string terms =
      R"({"duration_secs":null,"grace_period_secs":null,"auto_return":false,"allowed_operations":[],"forbidden_operations":[],"allow_sublend":false,"max_sublend_depth":null})";
  const std::string sorted_terms =
      R"({"allow_sublend":false,"allowed_operations":[],"auto_return":false,"duration_secs":null,"forbidden_operations":[],"grace_period_secs":null,"max_sublend_depth":null})";
  LoanRecord open{hash_of(2), "did:l",      "did:b",      LoanTerms{},
                  7,          std::nullopt, std::nullopt, std::nullopt};
  // ended_at and return_entry have no skip rule and print null; only usage_summary is marked
  // skip_if_none and disappears.
  EXPECT_EQ(json::write_json_text(open),
            R"({"loan_entry":)" + arr(2) + R"(,"lender":"did:l","borrower":"did:b","terms":)" +
                terms + R"(,"started_at":7,"ended_at":null,"return_entry":null})");
  EXPECT_EQ(json::dump(json::write_json_value(open)),
            R"({"borrower":"did:b","ended_at":null,"lender":"did:l","loan_entry":)" + arr(2) +
                R"(,"return_entry":null,"started_at":7,"terms":)" + sorted_terms + "}");

  // Closing the loan fills all three end fields, and usage_summary now appears last, with
  // waypoint_summary printed as null.
  LoanRecord closed = open;
  closed.ended_at = 8;
  closed.return_entry = hash_of(4);
  closed.usage_summary = summary(2);
  EXPECT_EQ(
      json::write_json_text(closed),
      R"({"loan_entry":)" + arr(2) + R"(,"lender":"did:l","borrower":"did:b","terms":)" + terms +
          R"(,"started_at":7,"ended_at":8,"return_entry":)" + arr(4) +
          R"(,"usage_summary":{"duration_nanos":5,"operation_count":2,"operation_types":["read"],"waypoint_summary":null}})");
  kelvarn::testing::expect_round_trip(open);
  kelvarn::testing::expect_round_trip(closed);
}

TEST(CertificateHistoryForm, LoanRecordReading) {
  // The seven default terms in array form, one per LoanTerms field in order.
  const std::string t = "[null,null,false,[],[],false,null]";
  // Both inputs that read successfully give this record: nulls for the end fields and no summary.
  const std::string out =
      R"(ok:{"loan_entry":)" + arr(2) +
      R"(,"lender":"l","borrower":"b","terms":{"duration_secs":null,"grace_period_secs":null,"auto_return":false,"allowed_operations":[],"forbidden_operations":[],"allow_sublend":false,"max_sublend_depth":null},"started_at":7,"ended_at":null,"return_entry":null})";
  // Each case pairs an input with the record text after ok: or with an error message. In the
  // object form the optional end fields may be omitted, but started_at may not.
  kelvarn::testing::check_cases<LoanRecord>({
      // The usage summary may be left off the end of the array form, the
      // others may not.
      {"[" + arr(2) + R"(,"l","b",)" + t + ",7,null,null]", out},
      {"[" + arr(2) + R"(,"l","b",)" + t + ",7,null]",
       "invalid length 6, expected struct LoanRecord with 8 elements"},
      {R"({"loan_entry":)" + arr(2) + R"(,"lender":"l","borrower":"b","terms":)" + t +
           R"(,"started_at":7})",
       out},
      {R"({"loan_entry":)" + arr(2) + R"(,"lender":"l","borrower":"b","terms":)" + t + "}",
       "missing field `started_at`"},
  });
}

TEST(CertificateHistoryForm, HistoryKeysAndRoundTrip) {
  const Entry m = mint(10, "did:a");
  const Entry l = loan(20, "did:a", "did:b", 60);
  const Entry r = give_back(30, hash(l), summary(1));
  const CertificateHistory h =
      certificate_history_records(test_certificate(), std::vector<Entry>{m, l, r});
  // Written by the text writer, the top-level keys keep declaration order.
  const std::string text = json::write_json_text(h);
  EXPECT_EQ(kelvarn::testing::text_keys(text),
            (std::vector<std::string>{"certificate", "ownership_records", "loan_records"}));
  // The certificate's full text opens the history's text, at offset 0.
  EXPECT_EQ(text.find(R"({"certificate":)" + json::write_json_text(h.certificate)), 0u);
  kelvarn::testing::expect_round_trip(h);
}

// ------------------------------------------------------------------ from the store

// A stored spine holding the given entry types after its genesis entry, with
// every entry saved; returns the appended entries' hashes.
std::vector<Hash32> store_spine(MemoryStorage& store, Spine& spine,
                                const std::vector<EntryType>& types) {
  std::vector<Hash32> hashes;
  for (const auto& t : types) {
    auto h = spine.append(spine.next_entry(t));
    EXPECT_TRUE(h);
    hashes.push_back(*h);
  }
  // Saved once, after all appends, so the stored spine holds every appended entry and the height
  // reached at that point.
  EXPECT_TRUE(store.save_appended(spine, 0));
  return hashes;
}

TEST(LoadCertificateHistory, ReadsTheCertificatesEntriesUpToTheSpineHeight) {
  MemoryStorage store;
  Spine spine = Spine::create("did:a", std::nullopt, default_spine_config()).value();
  // Appended in order: hashes[0] is kCert's mint and hashes[4] its loan. The three between are the
  // other certificate's mint and transfer and a metadata update, all filtered out.
  const auto hashes = store_spine(
      store, spine,
      {ET::CertificateMint{kCert, "Custom", "did:a"},
       ET::CertificateMint{kOtherCert, "Custom", "did:x"},
       ET::CertificateTransfer{kOtherCert, "did:x", "did:y"}, ET::MetadataUpdate{"k", "v"},
       ET::CertificateLoan{kCert, "did:a", "did:b", 60, false}});
  // A return for the loan, stored in the spine's list but beyond the height of
  // the stored spine: not read.
  Spine ahead = spine;
  // The return names hashes[4], the stored loan.
  ASSERT_TRUE(ahead.append(ahead.next_entry(ET::CertificateReturn{kCert, hashes[4], {}})));
  // Only the entry is saved, not ahead itself, so the stored height does not grow.
  ASSERT_TRUE(store.save_entry(ahead.entries.back()));

  const Certificate cert = test_certificate();
  // Links the certificate to spine.id, the spine that load_certificate_history reads.
  store.save_certificate(cert, spine.id);
  auto h = load_certificate_history(store, kCert);
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(h->certificate, cert);
  ASSERT_EQ(h->ownership_records.size(), 1u);
  EXPECT_EQ(h->ownership_records[0].owner, "did:a");
  EXPECT_EQ(h->ownership_records[0].entry, hashes[0]);
  EXPECT_EQ(h->ownership_records[0].spine, spine.id);
  ASSERT_EQ(h->loan_records.size(), 1u);
  EXPECT_EQ(h->loan_records[0].loan_entry, hashes[4]);
  EXPECT_FALSE(h->loan_records[0].ended_at);

  // Once the spine is stored at its new height, the return counts.
  store.save_spine(ahead);
  // Reloaded after ahead is saved: the return now falls within the height and closes the loan, and
  // its return_entry equals ahead.tip.
  h = load_certificate_history(store, kCert);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->loan_records.size(), 1u);
  EXPECT_EQ(h->loan_records[0].return_entry, ahead.tip);
}

TEST(LoadCertificateHistory, UnknownCertificateOrMissingSpine) {
  MemoryStorage store;
  // An empty store has no certificate, so loading stops at the first check.
  auto none = load_certificate_history(store, kCert);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), KelvarnError::certificate_not_found(kCert));

  // kSpine was never stored, so the certificate is found but its spine is not.
  store.save_certificate(test_certificate(), kSpine);
  auto gone = load_certificate_history(store, kCert);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), KelvarnError::spine_not_found(kSpine));
}

// ------------------------------------------------------------------ relending chain

RelendingChain chain_of(std::initializer_list<std::pair<const char*, std::uint8_t>> links) {
  // Each pair becomes a link: the borrower, with hash_of of the number as its loan entry.
  RelendingChain c;
  for (const auto& [who, h] : links) c.links.push_back(RelendingLink{who, hash_of(h)});
  return c;
}

TEST(RelendingChain, NewLinkIsAChainOfOne) {
  EXPECT_EQ(new_relending_link("did:b", hash_of(9)), chain_of({{"did:b", 9}}));
}

// Comparison is byte for byte: none of a case change, a trailing space, an empty string or an
// empty list matches.
TEST(RelendingChain, DidInListIsExact) {
  const RelendingChain c = chain_of({{"did:a", 1}, {"did:b", 2}});
  EXPECT_TRUE(did_in_list(c.links, "did:a"));
  EXPECT_TRUE(did_in_list(c.links, "did:b"));
  EXPECT_FALSE(did_in_list(c.links, "DID:B"));
  EXPECT_FALSE(did_in_list(c.links, "did:b "));
  EXPECT_FALSE(did_in_list(c.links, ""));
  EXPECT_FALSE(did_in_list({}, "did:a"));
}

TEST(RelendingChain, CheckCutsAtTheFirstMatchingLink) {
  struct Case {
    RelendingChain chain;
    std::string borrower;
    std::vector<Hash32> removed;
    RelendingChain left;
  };
  const RelendingChain abc = chain_of({{"did:a", 1}, {"did:b", 2}, {"did:c", 3}});
  // The cut starts at the named borrower: cutting abc at did:b removes hashes 2 and 3 and leaves
  // did:a; cutting at did:a leaves nothing.
  const std::vector<Case> cases = {
      {abc, "did:b", {hash_of(2), hash_of(3)}, chain_of({{"did:a", 1}})},
      {abc, "did:a", {hash_of(1), hash_of(2), hash_of(3)}, RelendingChain{}},
      {abc, "did:c", {hash_of(3)}, chain_of({{"did:a", 1}, {"did:b", 2}})},
      // The first occurrence decides.
      {chain_of({{"did:a", 1}, {"did:b", 2}, {"did:a", 3}}),
       "did:a",
       {hash_of(1), hash_of(2), hash_of(3)},
       RelendingChain{}},
  };
  for (const auto& c : cases) {
    // Each case works on its own copy, since the function edits the chain in place.
    RelendingChain chain = c.chain;
    auto removed = check_relending_chain(chain, c.borrower);
    ASSERT_TRUE(removed) << c.borrower;
    EXPECT_EQ(*removed, c.removed) << c.borrower;
    EXPECT_EQ(chain, c.left) << c.borrower;
  }
}

TEST(RelendingChain, CheckRefusesAnUnknownBorrowerAndChangesNothing) {
  const RelendingChain abc = chain_of({{"did:a", 1}, {"did:b", 2}, {"did:c", 3}});
  // Near misses of did:a are refused too, and the message names the borrower exactly as given.
  for (const std::string who : {"did:x", "DID:A", "did:a ", ""}) {
    RelendingChain chain = abc;
    auto r = check_relending_chain(chain, who);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              KelvarnError::loan_terms_violation("borrower " + who + " not in relending chain"));
    // The failed call left the copy equal to abc.
    EXPECT_EQ(chain, abc);
  }
  // An empty chain has no link to match, so any borrower is refused.
  RelendingChain empty;
  EXPECT_EQ(check_relending_chain(empty, "did:a").error().to_string(),
            "loan terms violation: borrower did:a not in relending chain");
}

TEST(RelendingChain, ErrorForAMissingLink) {
  EXPECT_EQ(relending_chain_error(hash_of(5)), hash_of(5));
  EXPECT_EQ(relending_chain_error_text(hash_of(5)), hash_of(5));
  const auto err = relending_chain_error(std::nullopt);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().to_string(), "loan terms violation: returner not in relending chain");
  const auto text = relending_chain_error_text(std::nullopt);
  ASSERT_FALSE(text);
  // Wrapping the text variant's message in loan_terms_violation gives the same error that
  // relending_chain_error builds.
  EXPECT_EQ(KelvarnError::loan_terms_violation(text.error()), err.error());
}

// A certificate owned by did:o, lent with loan entry hash_of(1); its active
// loan names `borrower` and carries `chain` (none: the loan has no chain).
Certificate lent(const char* borrower, std::optional<RelendingChain> chain) {
  Certificate c = test_certificate();
  c.owner = "did:o";
  c.state.value = CertificateState::Loaned{hash_of(1)};
  // The holder and the loan's borrower start out the same; the refusal cases pass a borrower that
  // the chain lacks.
  c.holder = Did(borrower);
  ActiveLoan loan;
  loan.loan_entry = hash_of(1);
  loan.borrower = borrower;
  loan.terms.duration_secs = 60;
  loan.started_at = 7;
  // The start 7 plus the 60-second duration in nanoseconds: 60'000'000'000 + 7.
  loan.expires_at = 60'000'000'007;
  loan.relending_chain = std::move(chain);
  c.active_loan = std::move(loan);
  return c;
}

TEST(ReturnCertificate, CutsTheChainAndHandsTheLoanBack) {
  const RelendingChain abc = chain_of({{"did:a", 1}, {"did:b", 2}, {"did:c", 3}});
  struct Case {
    std::string name;
    Certificate before;
    std::string returner;
    Hash32 named;                         // the loan entry the return entry names
    std::optional<RelendingChain> left;   // none: the loan ended
    std::optional<std::string> borrower;  // holder and loan borrower afterwards
  };
  // For the middle link: did:b is found at index 1, the cut holds hashes 2 and 3, the first of
  // them is returned, and did:a, the last link left, becomes borrower and holder. With no chain,
  // the loan's own did:b and hash_of(1) form a one-link chain, so returning empties it and ends
  // the loan.
  const std::vector<Case> cases = {
      {"middle link", lent("did:c", abc), "did:b", hash_of(2), chain_of({{"did:a", 1}}), "did:a"},
      {"last link", lent("did:c", abc), "did:c", hash_of(3), chain_of({{"did:a", 1}, {"did:b", 2}}),
       "did:b"},
      {"first link ends the loan", lent("did:c", abc), "did:a", hash_of(1), std::nullopt,
       std::nullopt},
      {"a repeated borrower is cut at its first link",
       lent("did:a", chain_of({{"did:x", 1}, {"did:a", 2}, {"did:b", 3}, {"did:a", 4}})), "did:a",
       hash_of(2), chain_of({{"did:x", 1}}), "did:x"},
      {"a loan without a chain is its borrower's", lent("did:b", std::nullopt), "did:b", hash_of(1),
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Certificate cert = c.before;
    auto named = return_certificate(cert, c.returner);
    ASSERT_TRUE(named) << named.error().to_string();
    EXPECT_EQ(*named, c.named);
    // A return never moves ownership, whichever link is cut.
    EXPECT_EQ(cert.owner, "did:o");
    if (!c.left) {
      EXPECT_TRUE(std::holds_alternative<CertificateState::Active>(cert.state.value));
      EXPECT_FALSE(cert.holder);
      EXPECT_FALSE(cert.active_loan);
      continue;
    }
    // The loan goes on: same loan entry, terms and times; the last borrower
    // left holds it.
    EXPECT_EQ(cert.state.value, CertificateState{CertificateState::Loaned{hash_of(1)}}.value);
    ASSERT_TRUE(cert.active_loan);
    EXPECT_EQ(cert.holder, Did(*c.borrower));
    EXPECT_EQ(cert.active_loan->borrower, Did(*c.borrower));
    EXPECT_EQ(cert.active_loan->relending_chain, c.left);
    EXPECT_EQ(cert.active_loan->loan_entry, hash_of(1));
    EXPECT_EQ(cert.active_loan->terms, c.before.active_loan->terms);
    EXPECT_EQ(cert.active_loan->started_at, 7u);
    EXPECT_EQ(cert.active_loan->expires_at, 60'000'000'007u);
  }
}

TEST(ReturnCertificate, RefusalsChangeNothing) {
  Certificate active = test_certificate();
  // In Loaned state but with no active loan, so the second condition of the first check refuses
  // it.
  Certificate loaned_without_loan = lent("did:b", std::nullopt);
  loaned_without_loan.active_loan.reset();
  const RelendingChain ab = chain_of({{"did:a", 1}, {"did:b", 2}});
  struct Case {
    Certificate cert;
    std::string returner;
    std::string error;
  };
  // The owner did:o is refused because only chain borrowers may return the certificate.
  const std::vector<Case> cases = {
      {active, "did:a", "invalid entry type: certificate not loaned"},
      {loaned_without_loan, "did:b", "invalid entry type: certificate not loaned"},
      {lent("did:b", ab), "did:o", "loan terms violation: returner not in relending chain"},
      {lent("did:b", ab), "DID:A", "loan terms violation: returner not in relending chain"},
      // The chain decides, not the loan's borrower field.
      {lent("did:z", ab), "did:z", "loan terms violation: returner not in relending chain"},
  };
  for (const Case& c : cases) {
    Certificate cert = c.cert;
    auto named = return_certificate(cert, c.returner);
    ASSERT_FALSE(named) << c.returner;
    EXPECT_EQ(named.error().to_string(), c.error);
    // Refusals happen before any write, so each certificate still equals its case's copy.
    EXPECT_EQ(cert, c.cert);
  }
}

}  // namespace
}  // namespace kelvarn::core
