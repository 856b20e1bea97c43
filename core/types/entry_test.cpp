// Entry, payload reference and entry-type forms on both renderings.

#include "core/types/entry.hpp"

#include <gtest/gtest.h>

#include "testing/support/record_forms.hpp"

namespace kelvarn::core {
namespace {

using kelvarn::testing::check_cases;
using kelvarn::testing::kCountingArray;
using kelvarn::testing::kCountingHex;

// One UUID text reused by every case below, so written output can be matched against the same
// quoted string.
const std::string kU = "0192d4e8-1234-7abc-8def-0123456789ab";

// Wraps text in double quotes to form a JSON string literal; it adds no escaping, so it only suits
// text with no quotes or backslashes.
std::string q(const std::string& s) { return "\"" + s + "\""; }

// The error text for an unknown kind, naming all 22 kinds in the order of
// Enum<EntryType>::variants; reordering the kinds changes this expected message.
const std::string kVariantList =
    "one of `Genesis`, `MetadataUpdate`, `SpineSealed`, `SessionCommit`, `SliceCheckout`, "
    "`SliceReturn`, `DataAnchor`, `BraidCommit`, `CertificateMint`, `CertificateTransfer`, "
    "`CertificateLoan`, `CertificateReturn`, `SliceAnchor`, `SliceOperation`, `SliceDeparture`, "
    "`TemporalMoment`, `PublicChainAnchor`, `BondLedgerRecord`, `KeyExchange`, "
    "`TrustIssuerRegistration`, `TokenVerificationCrossGate`, `Custom`";

// How a default SpineConfig comes out of the text writer; the Genesis cases expect exactly this
// key order.
const std::string kPersonalConfig =
    R"({"spine_type":"Personal","auto_rollup_threshold":null,"replication_enabled":false,"waypoint_config":null})";

// Each case gives input text, then the expected outcome: "ok:" followed by the text written back,
// or an error message. A third string, where present, is what the other rendering yields instead,
// so these cases mark where the two readers disagree.
TEST(EntryTypeForm, TheTwelveSpineSessionAndSliceKinds) {
  // The map form of Genesis; the next case reads the sequence form and expects this same text
  // back, so a sequence is always written out as a map.
  const std::string genesis = R"({"Genesis":{"spine_id":)" + q(kU) +
                              R"(,"owner":"did:x","config":)" + kPersonalConfig + "}}";
  // Unknown keys inside a kind are dropped on write; an absent optional reads as null, but a plain
  // string or UUID has no default; hash fields accept hex, 0x-prefixed hex or a byte array and are
  // written as arrays; a sequence may stop early only before defaulted trailing fields
  // (SliceReturn with 3 of 4), not before a required one (DataAnchor with 2 of 3); Custom payloads
  // must be arrays of 0..255; the outer value must be a string or a one-key map.
  check_cases<EntryType>({
      {genesis, "ok:" + genesis},
      {R"({"Genesis":[)" + q(kU) + R"(,"did:x",)" + kPersonalConfig + "]}", "ok:" + genesis,
       "invalid type: sequence, expected struct variant"},
      {R"({"Genesis":{"config":)" + kPersonalConfig + "}}", "missing field `spine_id`"},
      {R"({"Genesis":null})", "invalid type: null, expected struct variant EntryType::Genesis",
       "invalid type: null, expected struct variant"},
      {R"("Genesis")", "invalid type: unit variant, expected struct variant"},
      {R"("genesis")", "unknown variant `genesis`, expected " + kVariantList},
      {R"({"Nope":{}})", "unknown variant `Nope`, expected " + kVariantList},
      {R"({"MetadataUpdate":{"field":"f","value":"v","extra":{"deep":[1]}}})",
       R"(ok:{"MetadataUpdate":{"field":"f","value":"v"}})"},
      {R"({"SpineSealed":{}})", R"(ok:{"SpineSealed":{"reason":null}})"},
      {R"({"SpineSealed":[null]})", R"(ok:{"SpineSealed":{"reason":null}})",
       "invalid type: sequence, expected struct variant"},
      {R"({"SpineSealed":[]})",
       "invalid length 0, expected struct variant EntryType::SpineSealed with 1 element",
       "invalid type: sequence, expected struct variant"},
      {R"({"SliceDeparture":{"slice_id":)" + q(kU) + "}}", "missing field `reason`"},
      {R"({"SessionCommit":{"session_id":"s-1","merkle_root":)" + q(kCountingHex) +
           R"(,"vertex_count":1,"committer":"c"}})",
       "UUID parsing failed: invalid character: found `s` at 1"},
      {R"({"SliceReturn":[)" + q(kU) + "," + q("0x" + kCountingHex) + ",true]}",
       R"(ok:{"SliceReturn":{"slice_id":)" + q(kU) + R"(,"checkout_entry":)" + kCountingArray +
           R"(,"success":true,"summary":null}})",
       "invalid type: sequence, expected struct variant"},
      {R"({"SliceReturn":[)" + q(kU) + "," + q(kCountingHex) + "]}",
       "invalid length 2, expected struct variant EntryType::SliceReturn with 4 elements",
       "invalid type: sequence, expected struct variant"},
      {R"({"SliceReturn":{"slice_id":)" + q(kU) + R"(,"checkout_entry":)" + kCountingArray +
           R"(,"success":false,"summary":)" + q(kCountingHex) + "}}",
       R"(ok:{"SliceReturn":{"slice_id":)" + q(kU) + R"(,"checkout_entry":)" + kCountingArray +
           R"(,"success":false,"summary":)" + kCountingArray + "}}"},
      {R"({"DataAnchor":[)" + kCountingArray + R"(,null]})",
       "invalid length 2, expected struct variant EntryType::DataAnchor with 3 elements",
       "invalid type: sequence, expected struct variant"},
      {R"({"DataAnchor":[)" + kCountingArray + R"(,null,5]})",
       R"(ok:{"DataAnchor":{"data_hash":)" + kCountingArray + R"(,"mime_type":null,"size":5}})",
       "invalid type: sequence, expected struct variant"},
      {R"({"BraidCommit":{"braid_id":)" + q(kU) + R"(,"braid_hash":)" + kCountingArray +
           R"(,"subject_hash":)" + q(kCountingHex) + "}}",
       R"(ok:{"BraidCommit":{"braid_id":)" + q(kU) + R"(,"braid_hash":)" + kCountingArray +
           R"(,"subject_hash":)" + kCountingArray + "}}"},
      {R"({"SliceAnchor":{"slice_id":)" + q(kU) + R"(,"origin_spine":)" + q(kU) +
           R"(,"origin_entry":)" + kCountingArray + "}}",
       R"(ok:{"SliceAnchor":{"slice_id":)" + q(kU) + R"(,"origin_spine":)" + q(kU) +
           R"(,"origin_entry":)" + kCountingArray + "}}"},
      {R"({"SliceCheckout":{"slice_id":)" + q(kU) + R"(,"source_entry":)" + kCountingArray +
           R"(,"session_id":)" + q(kU) + R"(,"holder":"h"}})",
       R"(ok:{"SliceCheckout":{"slice_id":)" + q(kU) + R"(,"source_entry":)" + kCountingArray +
           R"(,"session_id":)" + q(kU) + R"(,"holder":"h"}})"},
      {R"({"SliceOperation":{"slice_id":)" + q(kU) + R"(,"operation":"op"}})",
       R"(ok:{"SliceOperation":{"slice_id":)" + q(kU) + R"(,"operation":"op"}})"},
      {R"({"Custom":{"type_uri":"t","payload":[]}})",
       R"(ok:{"Custom":{"type_uri":"t","payload":[]}})"},
      {R"({"Custom":{"type_uri":"t","payload":"abc"}})",
       "invalid type: string \"abc\", expected a sequence"},
      {R"({"Custom":{"type_uri":"t","payload":[256]}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"Custom":{"type_uri":"t","payload":[]},"SpineSealed":{}})", "expected value",
       "invalid value: map, expected map with a single key"},
      {R"({})", "expected value", "invalid value: map, expected map with a single key"},
      {R"(7)", "expected value", "invalid type: integer `7`, expected string or map"},
  });
}

// The text writer keeps fields in Record order, while write_json_value builds an nlohmann::json
// object whose keys are stored sorted, so dump output is alphabetical at every depth.
TEST(EntryTypeForm, KeyOrderOfBothWriters) {
  // Built through the non-explicit per-kind constructor; a default SpineConfig is expected to
  // write as kPersonalConfig.
  EntryType g = EntryType::Genesis{*Uuid::parse(kU), "did:o", SpineConfig{}};
  EXPECT_EQ(json::write_json_text(g),
            R"({"Genesis":{"spine_id":)" + q(kU) + R"(,"owner":"did:o","config":)" + kPersonalConfig + "}}");
  EXPECT_EQ(
      json::dump(json::write_json_value(g)),
      R"({"Genesis":{"config":{"auto_rollup_threshold":null,"replication_enabled":false,"spine_type":"Personal","waypoint_config":null},"owner":"did:o","spine_id":)" +
          q(kU) + "}}");
  // duration_secs is none here; its field has no skip_if_none, so it is still written, as null.
  EntryType loan = EntryType::CertificateLoan{*Uuid::parse(kU), "l", "b", std::nullopt, true};
  EXPECT_EQ(json::dump(json::write_json_value(loan)),
            R"({"CertificateLoan":{"auto_return":true,"borrower":"b","cert_id":)" + q(kU) +
                R"(,"duration_secs":null,"lender":"l"}})");
}

// Fields marked skip_if_none (usage_summary, family_id) are left out on write when none, even when
// the input gave null. BondLedgerRecord data keeps any JSON, null included, but an absent data
// fails. A missing required field is reported as the first missing one in Record order, e.g.
// lender for CertificateLoan.
TEST(EntryTypeForm, TheTenCertificateAnchorBondAndTrustKinds) {
  check_cases<EntryType>({
      {R"({"CertificateReturn":[)" + q(kU) + "," + kCountingArray + "]}",
       R"(ok:{"CertificateReturn":{"cert_id":)" + q(kU) + R"(,"loan_entry":)" + kCountingArray +
           "}}",
       "invalid type: sequence, expected struct variant"},
      {R"({"CertificateReturn":{"cert_id":)" + q(kU) + R"(,"loan_entry":)" + kCountingArray +
           R"(,"usage_summary":{"duration_nanos":1,"operation_count":0,"operation_types":[]}}})",
       R"(ok:{"CertificateReturn":{"cert_id":)" + q(kU) + R"(,"loan_entry":)" + kCountingArray +
           R"(,"usage_summary":{"duration_nanos":1,"operation_count":0,"operation_types":[],"waypoint_summary":null}}})"},
      {R"({"CertificateLoan":{"cert_id":)" + q(kU) + R"(,"borrower":"b"}})",
       "missing field `lender`"},
      {R"({"CertificateLoan":[)" + q(kU) + R"(,"l","b",null]})",
       "invalid length 4, expected struct variant EntryType::CertificateLoan with 5 elements",
       "invalid type: sequence, expected struct variant"},
      {R"({"KeyExchange":["a","b",)" + kCountingArray + R"(,"in"]})",
       R"(ok:{"KeyExchange":{"local_gate":"a","remote_gate":"b","public_key_hash":)" +
           kCountingArray + R"(,"direction":"in"}})",
       "invalid type: sequence, expected struct variant"},
      {R"({"KeyExchange":{"local_gate":"a","remote_gate":"b","public_key_hash":)" +
           q(kCountingHex) + R"(,"direction":"in","family_id":null}})",
       R"(ok:{"KeyExchange":{"local_gate":"a","remote_gate":"b","public_key_hash":)" +
           kCountingArray + R"(,"direction":"in"}})"},
      {R"({"TrustIssuerRegistration":{"issuer_did":"i","registering_gate":"g","trust_scope":"s"}})",
       "missing field `capabilities`"},
      {R"({"TrustIssuerRegistration":{"issuer_did":"i","registering_gate":"g","trust_scope":"s","capabilities":[],"expires_at":9}})",
       R"(ok:{"TrustIssuerRegistration":{"issuer_did":"i","registering_gate":"g","trust_scope":"s","capabilities":[],"expires_at":9}})"},
      {R"({"TokenVerificationCrossGate":{"issuer_gate":"i","verifier_gate":"v","token_hash":)" +
           kCountingArray + R"(,"verified":false,"failure_reason":"bad"}})",
       R"(ok:{"TokenVerificationCrossGate":{"issuer_gate":"i","verifier_gate":"v","token_hash":)" +
           kCountingArray + R"(,"verified":false,"failure_reason":"bad"}})"},
      {R"({"BondLedgerRecord":{"bond_id":"b","data":null}})",
       R"(ok:{"BondLedgerRecord":{"bond_id":"b","data":null}})"},
      {R"({"BondLedgerRecord":{"bond_id":"b","data":{"z":[1.5,-2],"a":{}}}})",
       R"(ok:{"BondLedgerRecord":{"bond_id":"b","data":{"a":{},"z":[1.5,-2]}}})"},
      {R"({"BondLedgerRecord":{"bond_id":"b"}})", "missing field `data`"},
      {R"({"CertificateMint":{"cert_id":)" + q(kU) + R"(,"cert_type":{},"initial_owner":"o"}})",
       "invalid type: map, expected a string"},
      {R"({"TemporalMoment":[)" + kCountingArray + "]}",
       "invalid length 1, expected struct variant EntryType::TemporalMoment with 2 elements",
       "invalid type: sequence, expected struct variant"},
  });
}

// Builds an Entry map with every required member except signature; members is spliced in just
// before the closing brace, so it must begin with a comma.
std::string entry_json(const std::string& members) {
  return R"({"index":1,"spine_id":)" + q(kU) + R"(,"timestamp":5,"committer":"c","entry_type":{"SpineSealed":{"reason":"r"}})" +
         members + "}";
}
// The written text between previous and metadata for entry_json input. payload has no defaulted
// mark but is optional, so when absent it reads as none and is written as null.
const std::string kWrittenTail = R"(,"spine_id":)" + q(kU) +
                                 R"(,"timestamp":5,"committer":"c","entry_type":{"SpineSealed":{"reason":"r"}},"payload":null)";

// previous and metadata are defaulted, so they may be absent (written as null and {}), yet
// metadata given as null is rejected. previous takes hex with or without 0x; signature takes a
// string stored as its bytes ("abc" becomes 97,98,99); metadata is written with sorted keys.
// PayloadRef's hash takes only a 32-byte array, unlike previous. The sequence form needs all 9
// elements. A duplicate key fails in one rendering and keeps the last value in the other.
TEST(EntryForm, Cases) {
  // Reading stops at the first bad value, so a malformed spine_id is reported before the missing
  // index.
  check_cases<Entry>({
      {entry_json(R"(,"signature":[])"),
       R"(ok:{"index":1,"previous":null)" + kWrittenTail + R"(,"metadata":{},"signature":[]})"},
      {entry_json(R"(,"previous":")" + kCountingHex +
                  R"(","signature":"abc","metadata":{"b":"2","a":"1"})"),
       R"(ok:{"index":1,"previous":)" + kCountingArray + kWrittenTail +
           R"(,"metadata":{"a":"1","b":"2"},"signature":[97,98,99]})"},
      {entry_json(R"(,"previous":"0x)" + kCountingHex + R"(","signature":[])"),
       R"(ok:{"index":1,"previous":)" + kCountingArray + kWrittenTail +
           R"(,"metadata":{},"signature":[]})"},
      {entry_json(""), "missing field `signature`"},
      {entry_json(R"(,"signature":[],"metadata":null)"), "invalid type: null, expected a map"},
      {R"({"spine_id":"x","timestamp":1})",
       "UUID parsing failed: invalid character: found `x` at 1"},
      {R"({"timestamp":1})", "missing field `index`"},
      {R"([1,null,")" + kU + R"(",5,"c",{"SpineSealed":{}},null,{}])",
       "invalid length 8, expected struct Entry with 9 elements"},
      {R"([1,null,")" + kU + R"(",5,"c",{"SpineSealed":{}},null,{},[]])",
       R"(ok:{"index":1,"previous":null,"spine_id":)" + q(kU) +
           R"(,"timestamp":5,"committer":"c","entry_type":{"SpineSealed":{"reason":null}},"payload":null,"metadata":{},"signature":[]})"},
      {"[]", "invalid length 0, expected struct Entry with 9 elements"},
      {"\"e\"", "invalid type: string \"e\", expected struct Entry"},
      {entry_json(R"(,"signature":[],"payload":{"hash":")" + kCountingHex + R"(","size":1})"),
       "invalid type: string \"" + kCountingHex + "\", expected an array of length 32"},
      {entry_json(R"(,"signature":[],"payload":{"hash":)" + kCountingArray + R"(,"size":1})"),
       R"(ok:{"index":1,"previous":null,"spine_id":)" + q(kU) +
           R"(,"timestamp":5,"committer":"c","entry_type":{"SpineSealed":{"reason":"r"}},"payload":{"hash":)" +
           kCountingArray + R"(,"size":1,"mime_type":null},"metadata":{},"signature":[]})"},
      {entry_json(R"(,"signature":[],"payload":[)" + kCountingArray + R"(,1])"),
       "invalid length 2, expected struct PayloadRef with 3 elements"},
      {entry_json(R"(,"signature":[],"index":2)"), "duplicate field `index`",
       R"(ok:{"index":2,"previous":null)" + kWrittenTail + R"(,"metadata":{},"signature":[]})"},
  });
}

// Checks both writers on a whole entry: the nlohmann value iterates its keys alphabetically, while
// the text writer starts with index, the first field of Record<Entry>.
TEST(EntryForm, KeyOrderOfBothWriters) {
  // An entry_json with only a signature is the smallest entry the reader accepts; the test stops
  // here if reading fails.
  auto e = json::read_json_text<Entry>(entry_json(R"(,"signature":[])"));
  ASSERT_TRUE(e);
  auto v = json::write_json_value(*e);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"committer", "entry_type", "index", "metadata", "payload",
                                            "previous", "signature", "spine_id", "timestamp"}));
  // Embeds the writer's text inside a hand-built object. 22 is the length of the expected prefix,
  // so the check covers the array opening and the first entry's first key.
  const std::string text =
      R"({"entries":)" + json::write_json_text(std::vector<Entry>{*e, *e}) + "}";
  EXPECT_EQ(text.substr(0, 22), R"({"entries":[{"index":1)");
  nlohmann::json obj = nlohmann::json::object();
  // An empty vector must be written as an empty array, not as null or an object.
  obj["entries"] = json::write_json_value(std::vector<Entry>{});
  EXPECT_EQ(json::dump(obj), R"({"entries":[]})");
}

}  // namespace
}  // namespace kelvarn::core
