// Loan terms, certificate metadata and the certificate record on both renderings.

#include "core/types/certificate.hpp"

#include <gtest/gtest.h>

#include "testing/support/record_forms.hpp"

namespace kelvarn::core {
namespace {

using kelvarn::testing::check_cases;
using CT = CertificateType;

// Every byte equals b, so each hash in these tests is identified by its fill byte.
Hash32 hash_of(std::uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// The JSON array of a hash_of(b).
std::string arr(int b) {
  std::string s = "[";
  // The array has no spaces, matching the compact output of both writers; for example, arr(1) is
  // [1,1,...,1].
  for (int k = 0; k < 32; ++k) s += (k ? "," : "") + std::to_string(b);
  return s + "]";
}

const Uuid kCertId = *Uuid::parse("0192d4e8-1234-7abc-8def-0123456789ab");
const Uuid kSpine = *Uuid::parse("0192d4e8-0000-7000-8000-000000000001");
// The same ids in quoted form, since a Uuid is written as a JSON string.
const std::string kCertText = "\"0192d4e8-1234-7abc-8def-0123456789ab\"";
const std::string kSpineText = "\"0192d4e8-0000-7000-8000-000000000001\"";

// The direct text writer, which emits members in Record order.
std::string text_of(const auto& v) {
  return json::write_json_text(v);
}
// The value tree dumped to text, where object members come out sorted by key.
std::string value_of(const auto& v) {
  return json::dump(json::write_json_value(v));
}

TEST(LoanTermsForm, Cases) {
  // What every minimal reading writes back: optional members that were absent come back as null.
  const std::string kBare =
      R"(ok:{"duration_secs":null,"grace_period_secs":null,"auto_return":false,"allowed_operations":[],"forbidden_operations":[],"allow_sublend":false,"max_sublend_depth":null})";
  // The optional members may be omitted, but auto_return, both lists and allow_sublend may not.
  // The array form needs exactly seven elements. A duplicate key fails in text but keeps the last
  // value in the value reader. An extra array element is caught as trailing text by one reader and
  // as a length error by the other.
  check_cases<LoanTerms>({
      {R"({"auto_return":false,"allowed_operations":[],"forbidden_operations":[],"allow_sublend":false})",
       kBare},
      {R"({"duration_secs":null,"auto_return":false,"allowed_operations":[],"forbidden_operations":[],"allow_sublend":false,"grace_period_secs":null})",
       kBare},
      {R"({"allowed_operations":[],"forbidden_operations":[]})", "missing field `auto_return`"},
      {R"({"duration_secs":1,"grace_period_secs":2,"auto_return":true,"allowed_operations":[],"allow_sublend":true,"max_sublend_depth":3})",
       "missing field `forbidden_operations`"},
      {R"({"max_sublend_depth":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"max_sublend_depth":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"duration_secs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"duration_secs":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"grace_period_secs":"60"})", "invalid type: string \"60\", expected u64"},
      {R"({"auto_return":null})", "invalid type: null, expected a boolean"},
      {R"({"allowed_operations":null})", "invalid type: null, expected a sequence"},
      {R"({"allowed_operations":["read",1]})", "invalid type: integer `1`, expected a string"},
      {"null", "invalid type: null, expected struct LoanTerms"},
      {R"("terms")", "invalid type: string \"terms\", expected struct LoanTerms"},
      {R"([3600,null,true,["read","read"],[],false,2])",
       R"(ok:{"duration_secs":3600,"grace_period_secs":null,"auto_return":true,"allowed_operations":["read","read"],"forbidden_operations":[],"allow_sublend":false,"max_sublend_depth":2})"},
      {R"([3600,null,true,[],[],false])",
       "invalid length 6, expected struct LoanTerms with 7 elements"},
      {"[]", "invalid length 0, expected struct LoanTerms with 7 elements"},
      {R"([3600,null,true,[],[],false,2,0])", "trailing characters",
       "invalid length 8, expected fewer elements in array"},
      {R"({"auto_return":true,"allowed_operations":[],"forbidden_operations":[],"allow_sublend":false,"auto_return":false})",
       "duplicate field `auto_return`", kBare},
      // The first wrong member: text order, or sorted key order.
      {R"({"auto_return":"x","allow_sublend":"y"})",
       "invalid type: string \"x\", expected a boolean",
       "invalid type: string \"y\", expected a boolean"},
  });
}

TEST(CertificateMetadataForm, Cases) {
  // All four optional members null and attributes empty.
  const std::string kEmpty =
      R"(ok:{"name":null,"description":null,"image":null,"external_url":null,"attributes":{}})";
  // attributes is the only required member here. Unknown members, even ones holding nested values,
  // are skipped.
  check_cases<CertificateMetadata>({
      {"{}", "missing field `attributes`"},
      {R"({"attributes":{}})", kEmpty},
      {R"({"name":null,"image":null,"attributes":{},"extra":{"x":[1]}})", kEmpty},
      {R"([null,null,null,null,{}])", kEmpty},
      {R"({"attributes":{"a":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"attributes":null})", "invalid type: null, expected a map"},
      {R"({"attributes":[]})", "invalid type: sequence, expected a map"},
      {R"({"attributes":{"k":"1","a":"","k":"2"}})",
       R"(ok:{"name":null,"description":null,"image":null,"external_url":null,"attributes":{"a":"","k":"2"}})"},
      {"7", "invalid type: integer `7`, expected struct CertificateMetadata"},
      {"[null,null,null]", "invalid length 3, expected struct CertificateMetadata with 5 elements"},
      {R"({"name":5,"attributes":{}})", "invalid type: integer `5`, expected a string"},
      {R"({"image":{"size":1},"attributes":{}})", "missing field `hash`"},
      {R"({"image":5,"attributes":{}})", "invalid type: integer `5`, expected struct PayloadRef"},
      {R"({"name":"","description":"d","image":{"hash":)" + arr(5) +
           R"(,"size":10},"external_url":"not a url","attributes":{"b":"2","a":"1"}})",
       R"(ok:{"name":"","description":"d","image":{"hash":)" + arr(5) +
           R"(,"size":10,"mime_type":null},"external_url":"not a url","attributes":{"a":"1","b":"2"}})"},
  });
}

// The state create would leave, but with fixed times instead of the clock, so that the written
// text can be compared exactly.
Certificate minted() {
  Certificate c;
  c.id = kCertId;
  c.cert_type = CT{CT::Custom{"t", 2}};
  c.version = 1;
  c.owner = "did:o";
  c.mint_info = MintInfo{"did:m", kSpine, hash_of(1), 5, std::nullopt};
  c.current_location = CertificateLocation{kSpine, hash_of(1), 0};
  c.created_at = 5;
  c.updated_at = 5;
  return c;
}

// Pins the whole text on both writers. The text writer follows Record order at every level, and
// the value writer sorts keys at every level, including nested records such as mint_info and
// cert_type.
TEST(CertificateForm, JustMintedOnBothWriters) {
  const Certificate c = minted();
  EXPECT_EQ(
      text_of(c),
      "{\"id\":" + kCertText +
          R"(,"cert_type":{"Custom":{"type_uri":"t","schema_version":2}},"version":1,"owner":"did:o","holder":null,"mint_info":{"minter":"did:m","spine":)" +
          kSpineText + R"(,"entry":)" + arr(1) +
          R"(,"timestamp":5,"authority":null},"current_location":{"spine":)" + kSpineText +
          R"(,"entry":)" + arr(1) +
          R"(,"index":0},"state":"Active","transfer_count":0,"active_loan":null,"metadata":{"name":null,"description":null,"image":null,"external_url":null,"attributes":{}},"created_at":5,"updated_at":5})");
  EXPECT_EQ(
      value_of(c),
      R"({"active_loan":null,"cert_type":{"Custom":{"schema_version":2,"type_uri":"t"}},"created_at":5,"current_location":{"entry":)" +
          arr(1) + R"(,"index":0,"spine":)" + kSpineText + R"(},"holder":null,"id":)" + kCertText +
          R"(,"metadata":{"attributes":{},"description":null,"external_url":null,"image":null,"name":null},"mint_info":{"authority":null,"entry":)" +
          arr(1) + R"(,"minter":"did:m","spine":)" + kSpineText +
          R"(,"timestamp":5},"owner":"did:o","state":"Active","transfer_count":0,"updated_at":5,"version":1})");
}

// A one-link chain and absent optionals written as null come first. The second half shows the
// present forms.
TEST(CertificateForm, ActiveLoanOnBothWriters) {
  ActiveLoan loan{hash_of(2),
                  "did:b",
                  LoanTerms{3600, std::nullopt, true, {"read"}, {}, false, std::nullopt},
                  10,
                  std::nullopt,
                  std::nullopt,
                  std::nullopt,
                  RelendingChain{{RelendingLink{"did:b", hash_of(2)}}}};
  EXPECT_EQ(
      text_of(loan),
      R"({"loan_entry":)" + arr(2) +
          R"(,"borrower":"did:b","terms":{"duration_secs":3600,"grace_period_secs":null,"auto_return":true,"allowed_operations":["read"],"forbidden_operations":[],"allow_sublend":false,"max_sublend_depth":null},"started_at":10,"expires_at":null,"waypoint":null,"waypoint_anchor":null,"relending_chain":{"links":[{"borrower":"did:b","loan_entry":)" +
          arr(2) + "}]}}");
  EXPECT_EQ(
      value_of(loan),
      R"({"borrower":"did:b","expires_at":null,"loan_entry":)" + arr(2) +
          R"(,"relending_chain":{"links":[{"borrower":"did:b","loan_entry":)" + arr(2) +
          R"(}]},"started_at":10,"terms":{"allow_sublend":false,"allowed_operations":["read"],"auto_return":true,"duration_secs":3600,"forbidden_operations":[],"grace_period_secs":null,"max_sublend_depth":null},"waypoint":null,"waypoint_anchor":null})");

  // Fills the optional members and drops the chain, so the chain is written as null while the
  // other members take their present forms.
  loan.expires_at = 20;
  loan.waypoint = kSpine;
  loan.waypoint_anchor = hash_of(3);
  loan.relending_chain.reset();
  EXPECT_EQ(
      value_of(loan),
      R"({"borrower":"did:b","expires_at":20,"loan_entry":)" + arr(2) +
          R"(,"relending_chain":null,"started_at":10,"terms":{"allow_sublend":false,"allowed_operations":["read"],"auto_return":true,"duration_secs":3600,"forbidden_operations":[],"grace_period_secs":null,"max_sublend_depth":null},"waypoint":)" +
          kSpineText + R"(,"waypoint_anchor":)" + arr(3) + "}");
}

TEST(CertificateForm, StatesOnBothWriters) {
  using S = CertificateState;
  using R = RevocationReason;
  struct Case {
    CertificateState state;
    std::string text;
    std::string value;  // empty: same as text
  };
  // Unit states and reasons are bare strings. Loaned and Expired have a single field, so both
  // writers agree and their value string is left empty.
  const std::vector<Case> cases = {
      {S{S::Active{}}, R"("Active")"},
      {S{S::Loaned{hash_of(2)}}, R"({"Loaned":{"loan_entry":)" + arr(2) + "}}"},
      {S{S::PendingTransfer{hash_of(3), "did:to"}},
       R"({"PendingTransfer":{"transfer_entry":)" + arr(3) + R"(,"to":"did:to"}})",
       R"({"PendingTransfer":{"to":"did:to","transfer_entry":)" + arr(3) + "}}"},
      {S{S::Revoked{hash_of(4), R{R::Fraud{}}}},
       R"({"Revoked":{"revoke_entry":)" + arr(4) + R"(,"reason":"Fraud"}})",
       R"({"Revoked":{"reason":"Fraud","revoke_entry":)" + arr(4) + "}}"},
      {S{S::Revoked{hash_of(4), R{R::TermsViolation{}}}},
       R"({"Revoked":{"revoke_entry":)" + arr(4) + R"(,"reason":"TermsViolation"}})",
       R"({"Revoked":{"reason":"TermsViolation","revoke_entry":)" + arr(4) + "}}"},
      {S{S::Revoked{hash_of(4), R{R::OwnerRequest{}}}},
       R"({"Revoked":{"revoke_entry":)" + arr(4) + R"(,"reason":"OwnerRequest"}})",
       R"({"Revoked":{"reason":"OwnerRequest","revoke_entry":)" + arr(4) + "}}"},
      {S{S::Revoked{hash_of(4), R{R::Administrative{"policy"}}}},
       R"({"Revoked":{"revoke_entry":)" + arr(4) +
           R"(,"reason":{"Administrative":{"reason":"policy"}}}})",
       R"({"Revoked":{"reason":{"Administrative":{"reason":"policy"}},"revoke_entry":)" + arr(4) +
           "}}"},
      {S{S::Revoked{hash_of(4), R{R::Superseded{kCertId}}}},
       R"({"Revoked":{"revoke_entry":)" + arr(4) + R"(,"reason":{"Superseded":{"replacement":)" +
           kCertText + "}}}}",
       R"({"Revoked":{"reason":{"Superseded":{"replacement":)" + kCertText +
           R"(}},"revoke_entry":)" + arr(4) + "}}"},
      {S{S::Expired{99}}, R"({"Expired":{"expired_at":99}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(c.state), c.text);
    EXPECT_EQ(value_of(c.state), c.value.empty() ? c.text : c.value);
  }
}

// A present MintAuthority is written as a nested object. Attributes given out of order are written
// sorted by key on both writers.
TEST(CertificateForm, MintAuthorityAndMetadataOnBothWriters) {
  const MintInfo info{"did:m", kSpine, hash_of(1), 5, MintAuthority{"did:auth", hash_of(9)}};
  EXPECT_EQ(text_of(info),
            R"({"minter":"did:m","spine":)" + kSpineText + R"(,"entry":)" + arr(1) +
                R"(,"timestamp":5,"authority":{"authority":"did:auth","authorization_entry":)" +
                arr(9) + "}}");
  EXPECT_EQ(value_of(info), R"({"authority":{"authority":"did:auth","authorization_entry":)" +
                                arr(9) + R"(},"entry":)" + arr(1) +
                                R"(,"minter":"did:m","spine":)" + kSpineText +
                                R"(,"timestamp":5})");

  // The attributes are built in b, a order, and the sorted map writes a before b.
  const CertificateMetadata meta{
      "n", "d", PayloadRef{hash_of(5), 10, "image/png"}, "u", {{"b", "2"}, {"a", "1"}}};
  EXPECT_EQ(
      text_of(meta),
      R"({"name":"n","description":"d","image":{"hash":)" + arr(5) +
          R"(,"size":10,"mime_type":"image/png"},"external_url":"u","attributes":{"a":"1","b":"2"}})");
  EXPECT_EQ(
      value_of(meta),
      R"({"attributes":{"a":"1","b":"2"},"description":"d","external_url":"u","image":{"hash":)" +
          arr(5) + R"(,"mime_type":"image/png","size":10},"name":"n"})");
}

// A certificate with every optional part present, in each state, reads back
// from both renderings as the same value.
TEST(CertificateForm, RoundTripsOnBothRenderings) {
  using S = CertificateState;
  using R = RevocationReason;
  // Starts from minted() and sets every optional part, along with extreme integers, to exercise
  // each codec.
  Certificate full = minted();
  // Non-ASCII text and a newline in a type's map check that string escaping works both ways.
  full.cert_type = CT{CT::GameItem{"g", "sword", "i", {{"z", "1"}, {"a", "\u00e9\n"}}}};
  full.version = 7;
  full.holder = "did:b";
  full.mint_info.authority = MintAuthority{"did:auth", hash_of(9)};
  full.current_location = CertificateLocation{kCertId, hash_of(8), 3};
  // 2^64 - 1, the largest u64.
  full.transfer_count = 18446744073709551615ull;
  // The largest u32 sublend depth and a chain link with an empty borrower must survive the round
  // trip too.
  full.active_loan = ActiveLoan{
      hash_of(2),
      "did:b",
      LoanTerms{3600, 60, true, {"read", "use"}, {"sell"}, true, 4294967295u},
      10,
      18446744073709551615ull,  // a saturated expiry
      kSpine,
      hash_of(3),
      RelendingChain{{RelendingLink{"did:b", hash_of(2)}, RelendingLink{"", hash_of(6)}}}};
  full.metadata =
      CertificateMetadata{"n", "d", PayloadRef{hash_of(5), 10, std::nullopt}, "u", {{"k", "v"}}};
  full.created_at = 1;
  full.updated_at = 2;

  // Every state and every revocation reason, each applied to the full certificate.
  const std::vector<CertificateState> states = {
      S{S::Active{}},
      S{S::Loaned{hash_of(2)}},
      S{S::PendingTransfer{hash_of(3), "did:to"}},
      S{S::Revoked{hash_of(4), R{R::Fraud{}}}},
      S{S::Revoked{hash_of(4), R{R::TermsViolation{}}}},
      S{S::Revoked{hash_of(4), R{R::Superseded{kCertId}}}},
      S{S::Revoked{hash_of(4), R{R::Administrative{"x"}}}},
      S{S::Revoked{hash_of(4), R{R::OwnerRequest{}}}},
      S{S::Expired{99}},
  };
  // The bare minted certificate is checked as well, so that absent optionals also round-trip.
  std::vector<Certificate> certs = {minted()};
  for (const auto& s : states) {
    certs.push_back(full);
    certs.back().state = s;
  }
  for (const auto& c : certs) {
    const std::string text = text_of(c);
    auto from_text = json::read_json_text<Certificate>(text);
    // ASSERT ends the test on a failed read, before the result is dereferenced.
    ASSERT_TRUE(from_text) << text << ": " << from_text.error().message;
    EXPECT_EQ(*from_text, c) << text;
    // Round-trips through the value tree without going through text.
    auto from_value = json::read_json_value<Certificate>(json::write_json_value(c));
    ASSERT_TRUE(from_value) << text << ": " << from_value.error().message;
    EXPECT_EQ(*from_value, c) << text;
  }
}

}  // namespace
}  // namespace kelvarn::core
