// Moment forms: the internally tagged context, temporal anchors, ephemeral
// provenance and the moment itself, through both readers and both writers.

#include "core/types/moment.hpp"

#include <gtest/gtest.h>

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
using kelvarn::testing::with_end_positions;

// Upper-cases the hex text to show that the hash reader accepts either case. Each char goes
// through unsigned char first, because std::toupper on a negative char value is undefined.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ------------------------------------------------------------------ context

TEST(MomentContextForm, Cases) {
  // Every successful CodeChange read writes back to this one text, whatever the hash form or tag
  // position: tag first, hash as an array. The ok: prefix marks a successful read and is followed
  // by its written form.
  const std::string code_out =
      R"(ok:{"type":"CodeChange","message":"m","tree_hash":)" + kCountingArray + "}";
  // Performance inputs that omit recording_hash, give it as null, or use the three-element array
  // form all write back to this, with the absent hash as null.
  const std::string perf_out =
      R"(ok:{"type":"Performance","venue":"v","duration_seconds":90,"recording_hash":null})";
  // The expected-one-of list for an unknown tag, in the Tagged specialisation's order.
  const std::string variants =
      "expected one of `CodeChange`, `ArtCreation`, `LifeEvent`, `Performance`, `Experiment`, "
      "`Milestone`, `Generic`";
  // Puts raw JSON in the tree_hash slot to probe the hash reader inside a context.
  // counting_array(32, 225) runs from 225 up to 256, so its last element overflows u8.
  // counting_array(31) and (33) probe lengths, and the two get different messages.
  auto code = [](const std::string& hash) {
    return R"({"type":"CodeChange","message":"m","tree_hash":)" + hash + "}";
  };
  // Leaves out recording_hash, so each use also checks that the defaulted field may be absent.
  auto perf = [](const std::string& duration) {
    return R"({"type":"Performance","venue":"v","duration_seconds":)" + duration + "}";
  };
  // Takes the metrics map as raw JSON. Keys come back sorted and integers as floats:
  // {"z":3,"a":-0.5} writes as {"a":-0.5,"z":3.0}.
  auto milestone = [](const std::string& metrics) {
    return R"({"type":"Milestone","achievement":"a","metrics":)" + metrics + "}";
  };
  // Shared tail of the error for a null or a map where a hash belongs; it names the two accepted
  // forms.
  const std::string wrong_hash_kind = "expected a 32-byte array or 64-character hex string";
  // Each case gives an input, the text reader's result and the value reader's result; @END stands
  // for the end position that only text-reader messages carry. The value reader is laxer about
  // duplicate keys. With "type" given twice, the text reader stops at column 27, the second key's
  // colon, while the value reader goes on and reports the missing achievement. A repeated
  // event_type is accepted there, keeping "f". Array lengths count the fields after the tag, so
  // ["CodeChange","m"] has length 1 of 2.
  check_cases<MomentContext>(with_end_positions({
      // The tag may stand anywhere; the hash reads from hex (0x, either case) or an array.
      {R"({"message":"m","tree_hash":")" + kCountingHex + R"(","type":"CodeChange"})", code_out,
       code_out},
      {code("\"0x" + kCountingHex + "\""), code_out, code_out},
      {code("\"" + upper(kCountingHex) + "\""), code_out, code_out},
      {code(kCountingArray), code_out, code_out},
      {R"(["CodeChange","m",")" + kCountingHex + R"("])", code_out, code_out},
      // Tag phase.
      {R"({"message":"m","tree_hash":)" + kCountingArray + "}", "missing field `type`@END",
       "missing field `type`"},
      {"[]", "missing field `type`@END", "missing field `type`"},
      {R"({"type":"codechange"})",
       "unknown variant `codechange`, " + variants + " at line 1 column 20",
       "unknown variant `codechange`, " + variants},
      {R"({"type":0})", "invalid type: integer `0`, expected variant identifier at line 1 column 9",
       "invalid type: integer `0`, expected variant identifier"},
      {R"([0,"m"])", "invalid type: integer `0`, expected variant identifier at line 1 column 2",
       "invalid type: integer `0`, expected variant identifier"},
      {"5", "invalid type: integer `5`, expected internally tagged enum MomentContext@END",
       "invalid type: integer `5`, expected internally tagged enum MomentContext"},
      {"null", "invalid type: null, expected internally tagged enum MomentContext@END",
       "invalid type: null, expected internally tagged enum MomentContext"},
      {R"({"type":"Milestone","type":"Milestone"})", "duplicate field `type` at line 1 column 27",
       "missing field `achievement`"},
      // Variant phase: other variants' members are skipped; errors carry the
      // position of the context's end.
      {R"({"type":"Generic","title":"t","category":"c","venue":"v","metadata":{"b":"2","a":"1","b":"3"}})",
       R"(ok:{"type":"Generic","category":"c","metadata":{"a":"1","b":"3"},"content_hash":null})",
       R"(ok:{"type":"Generic","category":"c","metadata":{"a":"1","b":"3"},"content_hash":null})"},
      {R"({"type":"Generic","category":"c","metadata":{"k":1}})",
       "invalid type: integer `1`, expected a string@END",
       "invalid type: integer `1`, expected a string"},
      {perf("90"), perf_out, perf_out},
      {R"({"type":"Performance","venue":"v","duration_seconds":90,"recording_hash":null})",
       perf_out, perf_out},
      {R"(["Performance","v",90])", perf_out, perf_out},
      {R"(["CodeChange","m"])",
       "invalid length 1, expected struct variant MomentContext::CodeChange with 2 elements@END",
       "invalid length 1, expected struct variant MomentContext::CodeChange with 2 elements"},
      {R"(["CodeChange","m",)" + kCountingArray + ",5]",
       "invalid length 3, expected 2 elements in sequence@END",
       "invalid length 3, expected 2 elements in sequence"},
      {R"(["Generic","c",{}])",
       R"(ok:{"type":"Generic","category":"c","metadata":{},"content_hash":null})",
       R"(ok:{"type":"Generic","category":"c","metadata":{},"content_hash":null})"},
      {R"({"type":"Milestone"})", "missing field `achievement`@END", "missing field `achievement`"},
      {R"({"type":"LifeEvent","event_type":"e","event_type":"f","participants":[],"description":"d"})",
       "duplicate field `event_type`@END",
       R"(ok:{"type":"LifeEvent","event_type":"f","participants":[],"description":"d"})"},
      {R"({"type":"LifeEvent","event_type":"e","participants":[1],"description":"d"})",
       "invalid type: integer `1`, expected a string@END",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"LifeEvent","event_type":"e","participants":"p","description":"d"})",
       "invalid type: string \"p\", expected a sequence@END",
       "invalid type: string \"p\", expected a sequence"},
      // The context's own hash reader: over-long arrays fail alike in both.
      {code(counting_array(31)), "invalid length 31, expected 32 bytes@END",
       "invalid length 31, expected 32 bytes"},
      {code(counting_array(33)), "invalid length 33, expected 32 elements in sequence@END",
       "invalid length 33, expected 32 elements in sequence"},
      {code(counting_array(32, 225)), "invalid value: integer `256`, expected u8@END",
       "invalid value: integer `256`, expected u8"},
      {code("\"" + kCountingHex.substr(2) + "\""), "expected 64 hex chars, got 62@END",
       "expected 64 hex chars, got 62"},
      {code("\"zz" + kCountingHex.substr(2) + "\""),
       "invalid hex at byte 0: invalid digit found in string@END",
       "invalid hex at byte 0: invalid digit found in string"},
      {code("null"), "invalid type: null, " + wrong_hash_kind + "@END",
       "invalid type: null, " + wrong_hash_kind},
      {code("{}"), "invalid type: map, " + wrong_hash_kind + "@END",
       "invalid type: map, " + wrong_hash_kind},
      // Numbers.
      {perf("-1"), "invalid value: integer `-1`, expected u64@END",
       "invalid value: integer `-1`, expected u64"},
      {perf("90.5"), "invalid type: floating point `90.5`, expected u64@END",
       "invalid type: floating point `90.5`, expected u64"},
      {perf("90.0"), "invalid type: floating point `90.0`, expected u64@END",
       "invalid type: floating point `90.0`, expected u64"},
      {perf("18446744073709551615"),
       R"(ok:{"type":"Performance","venue":"v","duration_seconds":18446744073709551615,"recording_hash":null})",
       R"(ok:{"type":"Performance","venue":"v","duration_seconds":18446744073709551615,"recording_hash":null})"},
      {milestone(R"({"z":3,"a":-0.5})"),
       R"(ok:{"type":"Milestone","achievement":"a","metrics":{"a":-0.5,"z":3.0}})",
       R"(ok:{"type":"Milestone","achievement":"a","metrics":{"a":-0.5,"z":3.0}})"},
      {milestone("{}"), R"(ok:{"type":"Milestone","achievement":"a","metrics":{}})",
       R"(ok:{"type":"Milestone","achievement":"a","metrics":{}})"},
      {milestone(R"({"a":"3"})"), "invalid type: string \"3\", expected f64@END",
       "invalid type: string \"3\", expected f64"},
      {milestone("[]"), "invalid type: sequence, expected a map@END",
       "invalid type: sequence, expected a map"},
  }));
}

// Text only: the tag's value is checked where it stands, but a bad field is
// reported once the whole context has been read, at its closing bracket.
TEST(MomentContextForm, TextPositions) {
  // The trailing spaces separate the input's end from the context's end. find('}') is the 0-based
  // index of the only closing brace, and +1 turns it into the 1-based column, even though the bad
  // tree_hash comes before message.
  const std::string bad_first = R"({"type":"CodeChange","tree_hash":[1],"message":"m"}  )";
  auto r = json::read_json_text<MomentContext>(bad_first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid length 1, expected 32 bytes at line 1 column " +
                                   std::to_string(bad_first.find('}') + 1));
}

// The text writer puts the tag first and then the fields in declared order. The dumped value form
// sorts every key, so "type" lands after message and tree_hash.
TEST(MomentContextForm, WritersKeyOrder) {
  MomentContext c{MomentContext::CodeChange{"m", counting_hash(0)}};
  EXPECT_EQ(json::write_json_text(c),
            R"({"type":"CodeChange","message":"m","tree_hash":)" + kCountingArray + "}");
  EXPECT_EQ(json::dump(json::write_json_value(c)),
            R"({"message":"m","tree_hash":)" + kCountingArray + R"(,"type":"CodeChange"})");

  // Metadata given as b then a is stored sorted, so both writers emit a before b. The empty
  // content_hash is still written, as null.
  MomentContext g{MomentContext::Generic{"c", {{"b", "1"}, {"a", "2"}}, std::nullopt}};
  EXPECT_EQ(
      json::write_json_text(g),
      R"({"type":"Generic","category":"c","metadata":{"a":"2","b":"1"},"content_hash":null})");
  EXPECT_EQ(
      json::dump(json::write_json_value(g)),
      R"({"category":"c","content_hash":null,"metadata":{"a":"2","b":"1"},"type":"Generic"})");
}

// Covers each alternative plus edge values: escaped quotes and a newline in the message, an empty
// medium, the u64 maximum as a duration, a missing recording hash, and metrics like 0.1 and 1e23
// whose doubles must survive printing and re-reading.
TEST(MomentContextForm, RoundTripEveryVariant) {
  const std::vector<MomentContext> contexts = {
      {MomentContext::CodeChange{"fix \"quotes\"\n", counting_hash(1)}},
      {MomentContext::ArtCreation{"t", "", counting_hash(2)}},
      {MomentContext::LifeEvent{"birth", {"a", "b"}, "d"}},
      {MomentContext::Performance{"v", 18446744073709551615ull, counting_hash(3)}},
      {MomentContext::Performance{"v", 0, std::nullopt}},
      {MomentContext::Experiment{"h", "r", counting_hash(4)}},
      {MomentContext::Milestone{"m", {{"x", 3.0}, {"y", 0.1}, {"big", 1e23}}}},
      {MomentContext::Generic{"g", {{"k", "v"}}, counting_hash(5)}},
  };
  for (const auto& c : contexts) expect_round_trip(c);
}

// ------------------------------------------------------------------ temporal anchor

TEST(TemporalAnchorForm, Cases) {
  // The map-form input without tx_hash and the array-form input with an explicit null both yield
  // this, with tx_hash written as null.
  const std::string crypto_out =
      R"(ok:{"Crypto":{"chain":"main","block_height":5,"block_hash":"ab","tx_hash":null}})";
  // The timestamp is written in map form and the precision as a bare string, whichever of the two
  // accepted spellings was read.
  const std::string atomic_out =
      R"(ok:{"Atomic":{"timestamp":{"secs_since_epoch":12,"nanos_since_epoch":5},"precision":"Second","source":"s"}})";
  // Varies only the precision's raw JSON, so the error columns 92 and 89 fall inside the precision
  // value.
  auto atomic = [](const std::string& precision) {
    return R"({"Atomic":{"timestamp":{"secs_since_epoch":12,"nanos_since_epoch":5},"precision":)" +
           precision + R"(,"source":"s"}})";
  };
  // Wraps raw CausalAnchor members so that field presence, duplicates and value ranges can be
  // probed.
  auto causal = [](const std::string& body) { return R"({"Causal":{)" + body + "}}"; };
  // Also the value reader's result when sequence is given as 1 then 7: it keeps the later value,
  // while the text reader refuses the duplicate at column 58.
  const std::string causal_out =
      R"(ok:{"Causal":{"sequence":7,"causal_parents":["p"],"lamport_clock":null}})";
  // The two readers differ on malformed wrappers. Five array elements give "trailing characters"
  // at column 31 from the text reader but a length error from the value reader. An empty map, a
  // two-key map or a bare number gives "expected value" from the text reader but a shape error
  // from the value reader. block_hash refuses a byte array because it is plain text. The Consensus
  // timestamp [1,1500000000] comes out as 2 s and 500000000 ns.
  check_cases<TemporalAnchor>(with_end_positions({
      {R"({"Crypto":{"chain":"main","block_height":5,"block_hash":"ab"}})", crypto_out, crypto_out},
      {R"({"Crypto":["main",5,"ab",null]})", crypto_out, crypto_out},
      {R"({"Crypto":["main",5,"ab"]})",
       "invalid length 3, expected struct CryptoAnchor with 4 elements at line 1 column 25",
       "invalid length 3, expected struct CryptoAnchor with 4 elements"},
      {R"({"Crypto":["main",5,"ab",null,1]})", "trailing characters at line 1 column 31",
       "invalid length 5, expected fewer elements in array"},
      {R"({"Crypto":{"chain":"main","block_height":5,"block_hash":)" + kCountingArray + "}}",
       "invalid type: sequence, expected a string at line 1 column 56",
       "invalid type: sequence, expected a string"},
      {R"("Crypto")", "invalid type: unit variant, expected newtype variant@END",
       "invalid type: unit variant, expected newtype variant"},
      {R"("crypto")",
       "unknown variant `crypto`, expected one of `Crypto`, `Atomic`, `Causal`, `Consensus`@END",
       "unknown variant `crypto`, expected one of `Crypto`, `Atomic`, `Causal`, `Consensus`"},
      {"{}", "expected value at line 1 column 3",
       "invalid value: map, expected map with a single key"},
      {R"({"Causal":[1,[],null],"Atomic":[]})", "expected value at line 1 column 22",
       "invalid value: map, expected map with a single key"},
      {"5", "expected value at line 1 column 1",
       "invalid type: integer `5`, expected string or map"},
      {R"({"Consensus":null})",
       "invalid type: null, expected struct ConsensusAnchor at line 1 column 17",
       "invalid type: null, expected struct ConsensusAnchor"},
      // TimePrecision.
      {atomic(R"("Second")"), atomic_out, atomic_out},
      {atomic(R"({"Second":null})"), atomic_out, atomic_out},
      {atomic(R"({"Second":1})"), "invalid type: integer `1`, expected unit at line 1 column 92",
       "invalid type: integer `1`, expected unit"},
      {atomic(R"("second")"),
       "unknown variant `second`, expected one of `Nanosecond`, `Microsecond`, `Millisecond`, "
       "`Second`, `Minute` at line 1 column 89",
       "unknown variant `second`, expected one of `Nanosecond`, `Microsecond`, `Millisecond`, "
       "`Second`, `Minute`"},
      // CausalAnchor fields.
      {causal(R"("sequence":1,"causal_parents":["p"],"sequence":7)"),
       "duplicate field `sequence` at line 1 column 58", causal_out},
      {causal(R"("sequence":7,"causal_parents":["p"])"), causal_out, causal_out},
      {causal(R"("sequence":7,"lamport_clock":1)"),
       "missing field `causal_parents` at line 1 column 42", "missing field `causal_parents`"},
      {causal(R"("sequence":7,"causal_parents":[],"lamport_clock":-1)"),
       "invalid value: integer `-1`, expected u64 at line 1 column 62",
       "invalid value: integer `-1`, expected u64"},
      // Unknown keys are skipped in a record but refused in a time point.
      {R"({"Consensus":{"agreed_by":[],"note":[1],"consensus_timestamp":[1,1500000000],"mechanism":"m"}})",
       R"(ok:{"Consensus":{"agreed_by":[],"consensus_timestamp":{"secs_since_epoch":2,"nanos_since_epoch":500000000},"mechanism":"m"}})",
       R"(ok:{"Consensus":{"agreed_by":[],"consensus_timestamp":{"secs_since_epoch":2,"nanos_since_epoch":500000000},"mechanism":"m"}})"},
      {R"({"Consensus":{"agreed_by":[],"consensus_timestamp":{"secs_since_epoch":1,"note":0},"mechanism":"m"}})",
       "unknown field `note`, expected `secs_since_epoch` or `nanos_since_epoch` at line 1 column "
       "80",
       "unknown field `note`, expected `secs_since_epoch` or `nanos_since_epoch`"},
  }));
}

// The text writer keeps CryptoAnchor's declared field order. The dumped value sorts the keys
// inside the variant, so block_hash comes first. The single outer key is the same in both.
TEST(TemporalAnchorForm, WritersKeyOrderAndRoundTrip) {
  TemporalAnchor a{CryptoAnchor{"main", 5, "ab", "tx"}};
  EXPECT_EQ(json::write_json_text(a),
            R"({"Crypto":{"chain":"main","block_height":5,"block_hash":"ab","tx_hash":"tx"}})");
  EXPECT_EQ(json::dump(json::write_json_value(a)),
            R"({"Crypto":{"block_hash":"ab","block_height":5,"chain":"main","tx_hash":"tx"}})");

  // Edge values: 999999999 ns, the most that stays below a second, the u64 maximum as a Lamport
  // clock, an empty parent list, and the i64 maximum as seconds.
  const std::vector<TemporalAnchor> anchors = {
      a,
      {AtomicAnchor{{1, 999999999}, TimePrecision::Minute, "gps"}},
      {CausalAnchor{0, {}, 18446744073709551615ull}},
      {ConsensusAnchor{{"x", "y"}, {9223372036854775807ull, 0}, "raft"}},
  };
  for (const auto& v : anchors) expect_round_trip(v);
}

// ------------------------------------------------------------------ ephemeral provenance

TEST(EphemeralProvenanceForm, Cases) {
  // Already normalised, so the same text serves as input and as expected output.
  const std::string time = R"({"secs_since_epoch":3,"nanos_since_epoch":0})";
  const std::string out_empty = R"(ok:{"session_id":"abc","merkle_root":)" + kCountingArray +
                                R"(,"attestations":[],"dehydration_timestamp":)" + time + "}";
  // A compact attestation: the "abc" signature becomes its bytes and the [3,0] timestamp becomes
  // the map form, as att_out shows.
  const std::string att_in = R"({"agent":"ag","signature":"abc","timestamp":[3,0]})";
  const std::string att_out = R"({"agent":"ag","signature":[97,98,99],"timestamp":)" + time + "}";
  // The array form needs all four members. In the map case two fields are missing, and the one
  // named is merkle_root, declared before attestations. A null attestations is refused at column
  // 141 by the text reader.
  check_cases<EphemeralProvenance>(with_end_positions({
      {R"({"session_id":"abc","merkle_root":")" + kCountingHex +
           R"(","attestations":[],"dehydration_timestamp":)" + time + "}",
       out_empty, out_empty},
      {R"(["abc",)" + kCountingArray + ",[]," + time + "]", out_empty, out_empty},
      {R"(["abc",)" + kCountingArray + ",[" + att_in + "]," + time + "]",
       R"(ok:{"session_id":"abc","merkle_root":)" + kCountingArray + R"(,"attestations":[)" +
           att_out + R"(],"dehydration_timestamp":)" + time + "}",
       R"(ok:{"session_id":"abc","merkle_root":)" + kCountingArray + R"(,"attestations":[)" +
           att_out + R"(],"dehydration_timestamp":)" + time + "}"},
      {R"(["abc",)" + kCountingArray + ",[]]",
       "invalid length 3, expected struct EphemeralProvenance with 4 elements@END",
       "invalid length 3, expected struct EphemeralProvenance with 4 elements"},
      {R"({"session_id":"abc","merkle_root":)" + kCountingArray +
           R"(,"attestations":null,"dehydration_timestamp":)" + time + "}",
       "invalid type: null, expected a sequence at line 1 column 141",
       "invalid type: null, expected a sequence"},
      {R"({"session_id":"abc","dehydration_timestamp":)" + time + "}",
       "missing field `merkle_root`@END", "missing field `merkle_root`"},
      {R"({"session_id":5})", "invalid type: integer `5`, expected a string at line 1 column 15",
       "invalid type: integer `5`, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct EphemeralProvenance@END",
       "invalid type: string \"x\", expected struct EphemeralProvenance"},
  }));
}

TEST(EphemeralProvenanceForm, WritersKeyOrderAndRoundTrip) {
  // One attestation with a non-empty signature and timestamp, so nested values pass through both
  // writers.
  EphemeralProvenance p{"s", counting_hash(9), {{"ag", {1, 2}, {5, 6}}}, {7, 8}};
  // The text writer follows Record declaration order, while the dumped value form is alphabetical.
  const std::vector<std::string> declared = {"session_id", "merkle_root", "attestations",
                                             "dehydration_timestamp"};
  const std::vector<std::string> sorted = {"attestations", "dehydration_timestamp", "merkle_root",
                                           "session_id"};
  EXPECT_EQ(text_keys(json::write_json_text(p)), declared);
  EXPECT_EQ(text_keys(json::dump(json::write_json_value(p))), sorted);
  expect_round_trip(p);
  // A default-built value, with an empty session_id and attestation list, must round-trip too.
  expect_round_trip(EphemeralProvenance{});
}

// ------------------------------------------------------------------ moment

const std::string kTime = R"({"secs_since_epoch":1,"nanos_since_epoch":2})";
// Every moment input and expected output embeds this same context, so MomentForm varies only the
// moment's own members.
const std::string kContext =
    R"({"type":"CodeChange","message":"m","tree_hash":)" + kCountingArray + "}";

// A moment object with the given members after the required ones.
std::string moment_object(const std::string& id, const std::string& signature,
                          const std::string& parents, const std::string& tail = "") {
  // The id argument fills both id and state_hash, and the expected output has kCountingArray in
  // both. So any id passed must be the counting hash, in array or hex form.
  return R"({"id":)" + id + R"(,"timestamp":)" + kTime + R"(,"agent":"a","state_hash":)" + id +
         R"(,"signature":)" + signature + R"(,"context":)" + kContext + R"(,"parents":)" + parents +
         tail + "}";
}

// The default tail covers the two optionals, which the writer emits as null when empty.
std::string moment_written(
    const std::string& signature, const std::string& parents,
    const std::string& tail = R"(,"anchor":null,"ephemeral_provenance":null)") {
  // The expected text always has id and state_hash as arrays, whatever form the input used.
  return R"(ok:{"id":)" + kCountingArray + R"(,"timestamp":)" + kTime +
         R"(,"agent":"a","state_hash":)" + kCountingArray + R"(,"signature":)" + signature +
         R"(,"context":)" + kContext + R"(,"parents":)" + parents + tail + "}";
}

TEST(MomentForm, Cases) {
  // The minimal moment: empty signature and parents, and no anchor or provenance.
  const std::string base = moment_written("[]", "[]");
  // The first seven members in declared order. Appending two nulls gives the full nine; appending
  // one gives eight, which is refused.
  const std::string array_prefix =
      "[" + kCountingArray + "," + kTime + R"(,"a",)" + kCountingArray + ",[]," + kContext + ",[]";
  // Column arithmetic: find returns a 0-based index. find("256")+3 is the 1-based column of the
  // last digit. find of "signature":5 plus 13 is the column of the 5, since the key and colon take
  // twelve characters. For parents the column is size()-2: the input ends in ]}, so that column
  // holds the last character of the bad element. A hex id is accepted, yet a hex string is refused
  // as a parents element.
  check_cases<Moment>(with_end_positions({
      {moment_object(kCountingArray, "[]", "[]"), base, base},
      {moment_object("\"" + kCountingHex + "\"", "[]", "[]"), base, base},
      {moment_object(kCountingArray, "[]", "[]", R"(,"anchor":null,"ephemeral_provenance":null)"),
       base, base},
      {array_prefix + ",null,null]", base, base},
      {array_prefix + ",null]", "invalid length 8, expected struct Moment with 9 elements@END",
       "invalid length 8, expected struct Moment with 9 elements"},
      {moment_object(kCountingArray, "\"abc\"", "[" + kCountingArray + "]"),
       moment_written("[97,98,99]", "[" + kCountingArray + "]"),
       moment_written("[97,98,99]", "[" + kCountingArray + "]")},
      {moment_object(kCountingArray, "[256]", "[]"),
       "invalid value: integer `256`, expected u8 at line 1 column " +
           std::to_string(moment_object(kCountingArray, "[256]", "[]").find("256") + 3),
       "invalid value: integer `256`, expected u8"},
      {moment_object(kCountingArray, "5", "[]"),
       "invalid type: integer `5`, expected byte data at line 1 column " +
           std::to_string(moment_object(kCountingArray, "5", "[]").find(R"("signature":5)") + 13),
       "invalid type: integer `5`, expected byte data"},
      {moment_object(kCountingArray, "[]", "[\"" + kCountingHex + "\"]"),
       "invalid type: string \"" + kCountingHex +
           "\", expected an array of length 32 at line 1 column " +
           std::to_string(moment_object(kCountingArray, "[]", "[\"" + kCountingHex + "\"]").size() -
                          2),
       "invalid type: string \"" + kCountingHex + "\", expected an array of length 32"},
      {moment_object(kCountingArray, "[]", "[" + counting_array(31) + "]"),
       "invalid length 31, expected an array of length 32 at line 1 column " +
           std::to_string(
               moment_object(kCountingArray, "[]", "[" + counting_array(31) + "]").size() - 2),
       "invalid length 31, expected an array of length 32"},
      {R"({"id":)" + kCountingArray + R"(,"state_hash":)" + kCountingArray + "}",
       "missing field `timestamp`@END", "missing field `timestamp`"},
      {"null", "invalid type: null, expected struct Moment@END",
       "invalid type: null, expected struct Moment"},
      {moment_object(kCountingArray, "[]", "[]", R"(,"anchor":{"Causal":[1,[],null]})"),
       moment_written(
           "[]", "[]",
           R"(,"anchor":{"Causal":{"sequence":1,"causal_parents":[],"lamport_clock":null}},"ephemeral_provenance":null)"),
       moment_written(
           "[]", "[]",
           R"(,"anchor":{"Causal":{"sequence":1,"causal_parents":[],"lamport_clock":null}},"ephemeral_provenance":null)")},
  }));
}

// A fault inside the context is reported at the end of the context, never at
// the member that caused it.
TEST(MomentForm, ContextFaultPositionIsAtItsEnd) {
  // tree_hash is null and message follows it, yet the expected column is that of the context's
  // closing brace.
  const std::string context = R"({"type":"CodeChange","tree_hash":null,"message":"m"})";
  const std::string input =
      R"({"id":)" + kCountingArray + R"(,"context":)" + context + R"(,"agent":"a"})";
  auto r = json::read_json_text<Moment>(input);
  ASSERT_FALSE(r);
  // find gives the 0-based start, and adding the size gives the 0-based index just past the
  // context. As a 1-based column, that is its closing brace.
  const std::size_t context_end = input.find(context) + context.size();
  EXPECT_EQ(r.error().message,
            "invalid type: null, expected a 32-byte array or 64-character hex string at line 1 "
            "column " +
                std::to_string(context_end));
}

// Fills every member, both optionals included, with distinct values so the round trip exercises
// each field. The signature {0,255,7} reaches both ends of the byte range, and the metrics 1e6 and
// 0.25 are exact as doubles.
Moment full_moment() {
  Moment m;
  m.id = counting_hash(1);
  m.timestamp = {1700000000, 123456789};
  m.agent = "did:vantid:agent";
  m.state_hash = counting_hash(2);
  m.signature = {0, 255, 7};
  m.context.value = MomentContext::Milestone{"launch", {{"users", 1e6}, {"ratio", 0.25}}};
  m.parents = {counting_hash(3), counting_hash(4)};
  m.anchor = TemporalAnchor{AtomicAnchor{{5, 6}, TimePrecision::Millisecond, "ntp"}};
  m.ephemeral_provenance =
      EphemeralProvenance{"sess", counting_hash(5), {{"ag", {9}, {10, 11}}}, {12, 13}};
  return m;
}

// Text keys follow Record order and the dumped value form is alphabetical. Then both a fully
// filled moment and a default-built one must round-trip.
TEST(MomentForm, WritersKeyOrderAndRoundTrip) {
  const Moment m = full_moment();
  EXPECT_EQ(text_keys(json::write_json_text(m)),
            (std::vector<std::string>{"id", "timestamp", "agent", "state_hash", "signature",
                                      "context", "parents", "anchor", "ephemeral_provenance"}));
  EXPECT_EQ(text_keys(json::dump(json::write_json_value(m))),
            (std::vector<std::string>{"agent", "anchor", "context", "ephemeral_provenance", "id",
                                      "parents", "signature", "state_hash", "timestamp"}));
  expect_round_trip(m);
  expect_round_trip(Moment{});
}

}  // namespace
}  // namespace kelvarn::core
