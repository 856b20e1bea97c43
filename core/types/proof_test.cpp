// Inclusion proof and aggregate inclusion proof forms through both readers and
// both writers.

#include "core/types/proof.hpp"

#include <gtest/gtest.h>

#include "core/types/anchor.hpp"
#include "core/types/moment.hpp"
#include "testing/support/record_forms.hpp"
#include "testing/support/record_forms_extras.hpp"

namespace kelvarn::core {
namespace {

using kelvarn::testing::check_cases;
using kelvarn::testing::counting_array;
using kelvarn::testing::counting_hash;
using kelvarn::testing::expect_round_trip;
using kelvarn::testing::kCountingArray;
using kelvarn::testing::kCountingHex;
using kelvarn::testing::text_keys;

// Tests that feed hand-built JSON texts for inclusion proofs and aggregate inclusion proofs to
// check_cases. Each text is paired with either its expected written form, marked by a leading
// "ok:", or the error message a reader must give; some cases carry two expected outcomes. Separate
// tests build proofs in code to check key order: the text writer keeps the Record field order,
// while the value form dumps keys sorted. Those tests then run round trips, including one with an
// absent attestation and an empty path.
const std::string kUuid = "0192d4e8-1234-7abc-8def-0123456789ab";
// An entry in its written form, which reads back to itself.
const std::string kEntry =
    R"({"index":3,"previous":null,"spine_id":")" + kUuid +
    R"(","timestamp":42,"committer":"did:x","entry_type":{"MetadataUpdate":{"field":"f","value":"v"}},"payload":null,"metadata":{},"signature":[]})";

// A proof object: `hash` for entry_hash and tip, `path`, then `tail`.
std::string proof_object(const std::string& hash, const std::string& path,
                         const std::string& tail) {
  // The same hash text fills both entry_hash and tip, so a case varies only the hash form, the
  // path or the tail. The tail follows timestamp, so it must begin with a comma or be empty.
  return R"({"entry":)" + kEntry + R"(,"entry_hash":)" + hash + R"(,"path":)" + path +
         R"(,"tip":)" + hash + R"(,"spine_id":")" + kUuid + R"(","timestamp":7)" + tail + "}";
}
std::string proof_written(const std::string& path, const std::string& owner) {
  // The expected output always shows both hashes as plain arrays, even when the input gave them as
  // hex, and always writes owner_attestation, as null when it is absent.
  return R"(ok:{"entry":)" + kEntry + R"(,"entry_hash":)" + kCountingArray + R"(,"path":)" + path +
         R"(,"tip":)" + kCountingArray + R"(,"spine_id":")" + kUuid +
         R"(","timestamp":7,"owner_attestation":)" + owner + "}";
}

TEST(InclusionProofForm, Cases) {
  // The path holds one hash, in plain array form.
  const std::string path = "[" + kCountingArray + "]";
  const std::string plain = proof_written(path, "null");
  // This is the positional form with its first six fields and no closing bracket; each case
  // appends the seventh element, or not, and the "]".
  const std::string array_form = "[" + kEntry + "," + kCountingArray + "," + path + "," +
                                 kCountingArray + ",\"" + kUuid + "\",7";
  // Cases include an omitted owner_attestation, which writes as null, and hex hashes in entry_hash
  // and tip, which write back as arrays. The string "abc" reads as its bytes 97, 98, 99. Six or
  // eight positional elements are rejected where seven are needed.
  check_cases<InclusionProof>({
      {proof_object(kCountingArray, path, ""), plain},
      {proof_object(kCountingArray, path, R"(,"owner_attestation":null)"), plain},
      {proof_object("\"" + kCountingHex + "\"", path, ""), plain},
      {proof_object(kCountingArray, "[]", ""), proof_written("[]", "null")},
      {array_form + ",null]", plain},
      {array_form + "]", "invalid length 6, expected struct InclusionProof with 7 elements"},
      {array_form + ",null,1]", "trailing characters",
       "invalid length 8, expected fewer elements in array"},
      // The owner attestation is a byte string.
      {proof_object(kCountingArray, path, R"(,"owner_attestation":"abc")"),
       proof_written(path, "[97,98,99]")},
      {proof_object(kCountingArray, path, R"(,"owner_attestation":[256])"),
       "invalid value: integer `256`, expected u8"},
      {proof_object(kCountingArray, path, R"(,"owner_attestation":5)"),
       "invalid type: integer `5`, expected byte data"},
      {proof_object(kCountingArray, path, R"(,"owner_attestation":null,"owner_attestation":[1])"),
       "duplicate field `owner_attestation`", proof_written(path, "[1]")},
      // Path elements are plain arrays, never hex.
      {proof_object(kCountingArray, "[\"" + kCountingHex + "\"]", ""),
       "invalid type: string \"" + kCountingHex + "\", expected an array of length 32"},
      {proof_object(kCountingArray, "[" + counting_array(31) + "]", ""),
       "invalid length 31, expected an array of length 32"},
      {proof_object(kCountingArray, "{}", ""), "invalid type: map, expected a sequence"},
      {R"({"entry":)" + kEntry + R"(,"entry_hash":)" + kCountingArray + R"(,"path":[],"tip":)" +
           kCountingArray + "}",
       "missing field `spine_id`"},
      {R"({"timestamp":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"timestamp":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"entry":5})", "invalid type: integer `5`, expected struct Entry"},
      {"null", "invalid type: null, expected struct InclusionProof"},
  });
}

TEST(InclusionProofForm, WritersKeyOrderAndRoundTrip) {
  auto entry = json::read_json_text<Entry>(kEntry);
  ASSERT_TRUE(entry) << entry.error().message;
  // A proof with every field set, including a two-element path whose last element equals the tip.
  InclusionProof p{*entry,           counting_hash(1),    {counting_hash(2), counting_hash(3)},
                   counting_hash(3), *Uuid::parse(kUuid), 1700000000000000000ull,
                   json::Bytes{4, 5}};

  EXPECT_EQ(text_keys(json::write_json_text(p)),
            (std::vector<std::string>{"entry", "entry_hash", "path", "tip", "spine_id", "timestamp",
                                      "owner_attestation"}));
  // The value writer goes through nlohmann::json, whose default object keeps keys sorted, so the
  // dumped keys come out in alphabetical order.
  EXPECT_EQ(text_keys(json::dump(json::write_json_value(p))),
            (std::vector<std::string>{"entry", "entry_hash", "owner_attestation", "path",
                                      "spine_id", "timestamp", "tip"}));
  expect_round_trip(p);
  // The second round trip covers the null attestation and the empty path.
  p.owner_attestation.reset();
  p.path.clear();
  expect_round_trip(p);
}

TEST(AggregateInclusionProofForm, Cases) {
  // Only the siblings text varies; leaf and leaf_index stay fixed.
  auto proof = [](const std::string& siblings) {
    return R"({"leaf":)" + kCountingArray + R"(,"leaf_index":1,"siblings":)" + siblings + "}";
  };
  // A sibling is written as a two-element array: a hash, then a boolean.
  const std::string pair = "[" + kCountingArray + ",true]";
  const std::string written = R"(ok:{"leaf":)" + kCountingArray +
                              R"(,"leaf_index":1,"siblings":[)" + pair + "," + "[" +
                              kCountingArray + ",false]]}";
  // The cases cover the object and positional forms, which write the same way. An unknown key "x"
  // is ignored and a hex leaf is accepted. A negative or fractional leaf_index is rejected.
  check_cases<AggregateInclusionProof>({
      {proof("[" + pair + ",[" + kCountingArray + ",false]]"), written},
      {"[" + kCountingArray + ",1,[" + pair + ",[" + kCountingArray + ",false]]]", written},
      {R"({"x":1,"leaf":")" + kCountingHex + R"(","leaf_index":0,"siblings":[]})",
       R"(ok:{"leaf":)" + kCountingArray + R"(,"leaf_index":0,"siblings":[]})"},
      {"[" + kCountingArray + ",1]",
       "invalid length 2, expected struct AggregateInclusionProof with 3 elements"},
      {R"({"leaf":)" + kCountingArray + R"(,"siblings":[]})", "missing field `leaf_index`"},
      {R"({"leaf_index":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"leaf_index":1.0})", "invalid type: floating point `1.0`, expected usize"},
      {"null", "invalid type: null, expected struct AggregateInclusionProof"},
      // Sibling pairs.
      {proof("null"), "invalid type: null, expected a sequence"},
      {proof("[[" + kCountingArray + ",true,1]]"), "trailing characters",
       "invalid length 3, expected fewer elements in array"},
      {proof("[[" + kCountingArray + "]]"), "invalid length 1, expected a tuple of size 2"},
      {proof("[[]]"), "invalid length 0, expected a tuple of size 2"},
      {proof("[[" + kCountingArray + ",1]]"), "invalid type: integer `1`, expected a boolean"},
      {proof(R"(["x"])"), "invalid type: string \"x\", expected a tuple of size 2"},
      {proof(R"([[")" + kCountingHex + R"(",true]])"),
       "invalid type: string \"" + kCountingHex + "\", expected an array of length 32"},
  });
}

TEST(AggregateInclusionProofForm, WritersAndRoundTrip) {
  AggregateInclusionProof p{counting_hash(1),
                            18446744073709551615ull,
                            {{counting_hash(2), false}, {counting_hash(3), true}}};
  const std::string written = R"({"leaf":)" + counting_array(32, 1) +
                              R"(,"leaf_index":18446744073709551615,"siblings":[[)" +
                              counting_array(32, 2) + ",false],[" + counting_array(32, 3) +
                              ",true]]}";
  EXPECT_EQ(json::write_json_text(p), written);
  EXPECT_EQ(json::dump(json::write_json_value(p)), written);
  expect_round_trip(p);
  // A default proof, with an empty siblings list, must also round trip.
  expect_round_trip(AggregateInclusionProof{});
}

}  // namespace
}  // namespace kelvarn::core
