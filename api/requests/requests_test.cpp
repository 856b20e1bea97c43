// The request records through both readers: JSON-RPC params (parse_params)
// and the binary RPC's JSON text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/requests/certificate_requests.hpp"
#include "api/requests/entry_requests.hpp"
#include "api/requests/health_requests.hpp"
#include "api/requests/ledger_requests.hpp"
#include "api/requests/parse_params.hpp"
#include "api/requests/proof_requests.hpp"
#include "api/requests/session_requests.hpp"
#include "api/requests/slice_requests.hpp"
#include "api/requests/spine_requests.hpp"
#include "testing/support/record_forms.hpp"

namespace kelvarn::api {
namespace {

using kelvarn::testing::read_text_outcome;

// One input shared by both readers, with the outcome each is expected to give.
struct Case {
  std::string input;
  // "ok:" and the record read, written back as JSON text; or the error text.
  std::string params;
  // The JSON text reader's outcome without its position; empty: as params.
  std::string text = {};
};

// Runs the JSON-RPC path: the input is parsed to a value, read with parse_params and, on success,
// written back as JSON text behind "ok:". For {"name":"n","owner":"did:a"} read as
// CreateSpineRequest, the outcome is ok:{"name":"n","owner":"did:a","config":null}.
template <class T>
std::string params_outcome(const std::string& input) {
  core::json::ReadError err;
  auto parsed = core::json::parse_json(input, err);
  // A parse failure gets its own "parse:" prefix, which no case expects. Malformed test input
  // therefore shows up as a mismatch instead of passing as a reader error.
  if (!parsed) return "parse:" + err.message;
  auto r = parse_params<T>(*parsed);
  // Because the record is written back with write_json_text, every ok text shows the written field
  // order and the filled-in defaults, not the input's order.
  return r ? "ok:" + core::json::write_json_text(*r) : r.error();
}

// Checks every case against both readers. An empty text expectation means the text reader must
// give the same outcome as params, so a case can never expect an empty text outcome. The streamed
// labels name which reader and which input failed.
template <class T>
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(params_outcome<T>(c.input), c.params) << "params: " << c.input;
    // false asks read_text_outcome for the outcome without its line and column, which is the form
    // every Case text is written in.
    EXPECT_EQ(read_text_outcome<T>(c.input, false), c.text.empty() ? c.params : c.text)
        << "text: " << c.input;
  }
}

// The lower-case hyphenated form the writer produces, so an input given in any accepted spelling
// of this id yields this exact text in the expected ok output.
constexpr const char* kId = "0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e90";

// Replaces every $ID with kId, searching again from the start after each replacement; the loop
// ends only because kId holds no $ID of its own.
std::string with_id(std::string pattern) {
  for (auto at = pattern.find("$ID"); at != std::string::npos; at = pattern.find("$ID")) {
    pattern.replace(at, 3, kId);
  }
  return pattern;
}

// config is optional: left out of an object or given as null, it reads as null, but the array form
// needs all three slots. Unknown members are ignored. Params null reads as an empty object and so
// names the first missing field, whereas the text reader refuses null itself.
TEST(SpineRequests, CreateSpine) {
  check<CreateSpineRequest>({
      {R"({"name":"n","owner":"did:a"})", R"(ok:{"name":"n","owner":"did:a","config":null})"},
      {R"({"owner":"did:a","x":[1,{}],"config":null,"name":"n"})",
       R"(ok:{"name":"n","owner":"did:a","config":null})"},
      {R"(["n","did:a"])", "invalid length 2, expected struct CreateSpineRequest with 3 elements"},
      {R"(["n","did:a",null])", R"(ok:{"name":"n","owner":"did:a","config":null})"},
      {R"([])", "invalid length 0, expected struct CreateSpineRequest with 3 elements"},
      {R"({"name":5,"owner":"o"})", "invalid type: integer `5`, expected a string"},
      // The params value is read in sorted key order, the text in its own order.
      {R"({"owner":5,"name":7})", "invalid type: integer `7`, expected a string",
       "invalid type: integer `5`, expected a string"},
      {"null", "missing field `name`", "invalid type: null, expected struct CreateSpineRequest"},
      {R"({"name":"n"})", "missing field `owner`"},
      {R"("abc")", R"(invalid type: string "abc", expected struct CreateSpineRequest)"},
      {R"({"name":"n","owner":"o","config":{"spine_type":"Public","replication_enabled":true}})",
       R"(ok:{"name":"n","owner":"o","config":{"spine_type":"Public","auto_rollup_threshold":null,)"
       R"("replication_enabled":true,"waypoint_config":null}})"},
      {R"({"name":"n","owner":"o","config":{"spine_type":"Public"}})",
       "missing field `replication_enabled`"},
  });
}

// A record with no fields: every object reads, however many members it has, and so does the empty
// array. null passes only through params, which treat it as {}.
TEST(SpineRequests, ListSpinesTakesAnyObjectAndOnlyTheEmptyArray) {
  check<ListSpinesRequest>({
      {"null", "ok:{}", "invalid type: null, expected struct ListSpinesRequest"},
      {"{}", "ok:{}"},
      {R"({"a":1,"b":[null]})", "ok:{}"},
      {"[]", "ok:{}"},
      {"true", "invalid type: boolean `true`, expected struct ListSpinesRequest"},
  });
}

// The two readers word an extra element differently: params report the array's length, while the
// text reader stops at the unexpected character. Passing true keeps that character's position in
// the message.
TEST(SpineRequests, RecordWithoutFieldsRefusesAnyElement) {
  EXPECT_EQ(params_outcome<ListSpinesRequest>("[1]"),
            "invalid length 1, expected fewer elements in array");
  EXPECT_EQ(read_text_outcome<ListSpinesRequest>("[1]", true),
            "trailing characters at line 1 column 2");
}

// UUIDs are accepted in upper case, in braces, without hyphens and with a urn:uuid prefix, and all
// are written back as kId. Keys are matched case-sensitively. A repeated key passes params, whose
// object holds one value per key, but the text reader refuses it as a duplicate.
TEST(SpineRequests, GetSpineAndStatus) {
  const std::string ok = with_id(R"(ok:{"spine_id":"$ID"})");
  const auto bad = core::Uuid::parse("not-a-uuid");
  // bad.error() is only valid when the parse failed, so the test stops here before using it. The
  // expected message then follows core::Uuid's own wording rather than a copied string.
  ASSERT_FALSE(bad);
  check<GetSpineRequest>({
      {with_id(R"({"spine_id":"$ID"})"), ok},
      {R"({"spine_id":"0190D6A4-7F3C-7C3E-9A5E-3F1C2B7D8E90"})", ok},
      {R"({"spine_id":"{0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e90}"})", ok},
      {R"({"spine_id":"0190d6a47f3c7c3e9a5e3f1c2b7d8e90"})", ok},
      {R"({"spine_id":"urn:uuid:0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e90"})", ok},
      {R"({"spine_id":"not-a-uuid"})", "UUID parsing failed: " + bad.error()},
      {R"({"spine_id":null})", "invalid type: null, expected a formatted UUID string"},
      {with_id(R"(["$ID",5])"), "invalid length 2, expected fewer elements in array",
       "trailing characters"},
      {with_id(R"({"spine_id":"$ID","spine_id":"$ID"})"), ok, "duplicate field `spine_id`"},
      {with_id(R"({"Spine_Id":"$ID"})"), "missing field `spine_id`"},
      {"null", "missing field `spine_id`", "invalid type: null, expected struct GetSpineRequest"},
  });
  // Same single-field shape; shows that the array form reads too and that an empty array reports
  // one expected element.
  check<SpineStatusRequest>({
      {with_id(R"(["$ID"])"), ok},
      {"[]", "invalid length 0, expected struct SpineStatusRequest with 1 element"},
      {"null", "missing field `spine_id`",
       "invalid type: null, expected struct SpineStatusRequest"},
  });
}

// reason may be left off the end of the array, so a two-element array reads, while one element
// fails with three expected. For a repeated reason key, params keep one value and the text reader
// refuses.
TEST(SpineRequests, SealSpine) {
  check<SealSpineRequest>({
      {with_id(R"(["$ID","did:s"])"),
       with_id(R"(ok:{"spine_id":"$ID","sealer":"did:s","reason":null})")},
      {with_id(R"({"reason":"done","sealer":"did:s","spine_id":"$ID"})"),
       with_id(R"(ok:{"spine_id":"$ID","sealer":"did:s","reason":"done"})")},
      {with_id(R"({"spine_id":"$ID","sealer":"s","reason":3})"),
       "invalid type: integer `3`, expected a string"},
      {with_id(R"({"spine_id":"$ID"})"), "missing field `sealer`"},
      {with_id(R"({"spine_id":"$ID","sealer":null})"), "invalid type: null, expected a string"},
      {with_id(R"(["$ID"])"), "invalid length 1, expected struct SealSpineRequest with 3 elements"},
      {with_id(R"({"spine_id":"$ID","sealer":"s","reason":null,"reason":null})"),
       with_id(R"(ok:{"spine_id":"$ID","sealer":"s","reason":null})"), "duplicate field `reason`"},
  });
}

// An entry type in its tagged form, with the variant name as the only key over its fields; used
// wherever $T appears.
constexpr const char* kType = R"({"MetadataUpdate":{"field":"k","value":"v"}})";

// Fills $ID first and then $T. kType holds no $T, so the loop ends.
std::string with_type(std::string pattern) {
  pattern = with_id(std::move(pattern));
  for (auto at = pattern.find("$T"); at != std::string::npos; at = pattern.find("$T")) {
    pattern.replace(at, 2, kType);
  }
  return pattern;
}

// committer and payload are both optional and defaulted, so the object and array forms may stop
// after entry_type, and both read them back as null. When payload is given twice, params keep the
// later [1]. An empty committer string is kept as given.
TEST(EntryRequests, AppendEntry) {
  const std::string none =
      with_type(R"(ok:{"spine_id":"$ID","entry_type":$T,"committer":null,"payload":null})");
  check<AppendEntryRequest>({
      {with_type(R"({"spine_id":"$ID","entry_type":$T})"), none},
      {with_type(R"({"spine_id":"$ID","entry_type":$T,"committer":null,"payload":null})"), none},
      {with_type(R"(["$ID",$T])"), none},
      {with_type(R"(["$ID",$T,"did:c"])"),
       with_type(R"(ok:{"spine_id":"$ID","entry_type":$T,"committer":"did:c","payload":null})")},
      {with_type(R"(["$ID",$T,null,null,1])"), "invalid length 5, expected fewer elements in array",
       "trailing characters"},
      {with_id(R"({"spine_id":"$ID"})"), "missing field `entry_type`"},
      {"null", "missing field `spine_id`",
       "invalid type: null, expected struct AppendEntryRequest"},
      {with_type(R"({"spine_id":"$ID","entry_type":$T,"payload":"abc"})"),
       R"(invalid type: string "abc", expected a sequence)"},
      {with_type(R"({"spine_id":"$ID","entry_type":$T,"payload":[1,256]})"),
       "invalid value: integer `256`, expected u8"},
      {with_type(R"({"spine_id":"$ID","entry_type":$T,"payload":[]})"),
       with_type(R"(ok:{"spine_id":"$ID","entry_type":$T,"committer":null,"payload":[]})")},
      {with_type(R"({"spine_id":"$ID","entry_type":$T,"committer":1})"),
       "invalid type: integer `1`, expected a string"},
      {with_type(R"({"spine_id":"$ID","entry_type":$T,"committer":""})"),
       with_type(R"(ok:{"spine_id":"$ID","entry_type":$T,"committer":"","payload":null})")},
      {with_id(R"({"spine_id":"$ID","entry_type":"MetadataUpdate"})"),
       "invalid type: unit variant, expected struct variant"},
      {with_type(R"({"spine_id":"$ID","entry_type":$T,"payload":null,"payload":[1]})"),
       with_type(R"(ok:{"spine_id":"$ID","entry_type":$T,"committer":null,"payload":[1]})"),
       "duplicate field `payload`"},
  });
}

// An empty entries list reads. A number among the entries is worded "expected string or map" by
// params and "expected value" by the text reader.
TEST(EntryRequests, AppendEntryBatch) {
  check<AppendEntryBatchRequest>({
      {with_id(R"({"spine_id":"$ID","entries":[]})"),
       with_id(R"(ok:{"spine_id":"$ID","entries":[]})")},
      {with_type(R"(["$ID",[$T,$T]])"), with_type(R"(ok:{"spine_id":"$ID","entries":[$T,$T]})")},
      {with_id(R"({"spine_id":"$ID","entries":null})"), "invalid type: null, expected a sequence"},
      {with_type(R"({"spine_id":"$ID","entries":[$T,5]})"),
       "invalid type: integer `5`, expected string or map", "expected value"},
      {with_id(R"(["$ID"])"),
       "invalid length 1, expected struct AppendEntryBatchRequest with 2 elements"},
      {"{}", "missing field `spine_id`"},
  });
}

// Builds the JSON array [0,1,…,n-1]; byte_array(3) is "[0,1,2]". Above n = 256 its numbers would
// leave the byte range, but the tests here use at most 33.
std::string byte_array(int n) {
  std::string out = "[";
  for (int k = 0; k < n; ++k) out += (k ? "," : "") + std::to_string(k);
  return out + "]";
}

// The same 32 bytes go in as numbers, as upper-case hex and as 0x-prefixed hex, and each is
// written back as the number array. Dropping one digit gives 63 digits and a length error;
// swapping the first digit for g keeps 64 digits but fails at byte 0.
TEST(EntryRequests, GetEntry) {
  std::string hex;
  // Upper-case hex of the bytes 0 to 31, "000102…1F", the same bytes as byte_array(32).
  for (int k = 0; k < 32; ++k) hex += fmt::format("{:02X}", k);
  const std::string ok = with_id(R"(ok:{"spine_id":"$ID","entry_hash":)") + byte_array(32) + "}";
  // Wraps a hash, in whichever form it is given, into an object with spine_id.
  auto get = [](const std::string& hash) {
    return with_id(R"({"spine_id":"$ID","entry_hash":)") + hash + "}";
  };
  check<GetEntryRequest>({
      {get(byte_array(32)), ok},
      {get('"' + hex + '"'), ok},
      {get("\"0x" + hex + '"'), ok},
      {get(byte_array(31)), "invalid length 31, expected 32 bytes"},
      {get(byte_array(33)), "invalid length 33, expected fewer elements in array",
       "trailing characters"},
      {get('"' + hex.substr(1) + '"'), "expected 64 hex chars, got 63"},
      {get("\"g" + hex.substr(1) + '"'), "invalid hex at byte 0: invalid digit found in string"},
      {get("null"), "invalid type: null, expected a 32-byte array or 64-character hex string"},
      {with_id(R"(["$ID"])"), "invalid length 1, expected struct GetEntryRequest with 2 elements"},
  });
}

// The array form of a single-id record: one UUID reads, and none fails with one element expected.
TEST(EntryRequests, GetTip) {
  check<GetTipRequest>({
      {with_id(R"(["$ID"])"), with_id(R"(ok:{"spine_id":"$ID"})")},
      {"[]", "invalid length 0, expected struct GetTipRequest with 1 element"},
      {"null", "missing field `spine_id`", "invalid type: null, expected struct GetTipRequest"},
  });
}

// start and limit default to 0 and 100 and take the whole u64 range, including 0 and
// 18446744073709551615. They refuse null, negatives, fractions, strings and -0, which the reader
// reports as floating point. ["id",5] sets start alone.
TEST(EntryRequests, ListEntriesDefaultsAndNumbers) {
  // Builds the expected ok text from the two numbers as written, e.g. listed("5","100").
  auto listed = [](const char* start, const char* limit) {
    return with_id(R"(ok:{"spine_id":"$ID","start":)") + start + ",\"limit\":" + limit + "}";
  };
  // members is appended after spine_id, so it must be empty or start with a comma, as every use
  // here does.
  auto list = [](const std::string& members) {
    return with_id(R"({"spine_id":"$ID")") + members + "}";
  };
  check<ListEntriesRequest>({
      {list(""), listed("0", "100")},
      {list(R"(,"limit":0)"), listed("0", "0")},
      {list(R"(,"limit":18446744073709551615)"), listed("0", "18446744073709551615")},
      {with_id(R"(["$ID",5])"), listed("5", "100")},
      {with_id(R"(["$ID",5,7])"), listed("5", "7")},
      {with_id(R"(["$ID"])"), listed("0", "100")},
      {list(R"(,"start":null)"), "invalid type: null, expected u64"},
      {list(R"(,"limit":null)"), "invalid type: null, expected u64"},
      {list(R"(,"limit":-1)"), "invalid value: integer `-1`, expected u64"},
      {list(R"(,"limit":10.0)"), "invalid type: floating point `10.0`, expected u64"},
      {list(R"(,"limit":-0)"), "invalid type: floating point `-0.0`, expected u64"},
      {list(R"(,"start":"5")"), R"(invalid type: string "5", expected u64)"},
      // A wrong value wins over a missing field; among wrong values the params
      // reader reports the lowest key, the text reader the first in the text.
      {R"({"limit":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"spine_id":5,"limit":-1})", "invalid value: integer `-1`, expected u64",
       "invalid type: integer `5`, expected a formatted UUID string"},
      {"null", "missing field `spine_id`",
       "invalid type: null, expected struct ListEntriesRequest"},
  });
}

// A certificate type in its tagged Custom form, used wherever $CT appears.
constexpr const char* kCertType = R"({"Custom":{"type_uri":"u","schema_version":1}})";

// Replaces $CT before $ID; neither kCertType nor kId holds its own mark, so each loop ends.
std::string with_cert_type(std::string pattern) {
  for (auto at = pattern.find("$CT"); at != std::string::npos; at = pattern.find("$CT")) {
    pattern.replace(at, 3, kCertType);
  }
  return with_id(std::move(pattern));
}

// Fills the marks in all three strings of each case. An empty text stays empty, so check still
// falls back to params for it.
template <class T>
void check_patterns(const std::vector<Case>& cases) {
  std::vector<Case> filled;
  for (const Case& c : cases) {
    filled.push_back({with_cert_type(c.input), with_cert_type(c.params), with_cert_type(c.text)});
  }
  check<T>(filled);
}

// The full single-id matrix: object and array forms, a missing or mis-cased key, wrong array
// lengths, a bare number, and non-string ids.
TEST(CertificateRequests, SingleIdQueries) {
  check_patterns<GetCertificateRequest>({
      {R"({"certificate_id":"$ID"})", R"(ok:{"certificate_id":"$ID"})"},
      {R"(["$ID"])", R"(ok:{"certificate_id":"$ID"})"},
      {"{}", "missing field `certificate_id`"},
      {R"({"Certificate_id":"$ID"})", "missing field `certificate_id`"},
      {"[]", "invalid length 0, expected struct GetCertificateRequest with 1 element"},
      {R"(["$ID","$ID"])", "invalid length 2, expected fewer elements in array",
       "trailing characters"},
      {"5", "invalid type: integer `5`, expected struct GetCertificateRequest"},
      {R"({"certificate_id":7})", "invalid type: integer `7`, expected a formatted UUID string"},
      {R"({"certificate_id":null})", "invalid type: null, expected a formatted UUID string"},
  });
  // The other three differ only in the record they name.
  check_patterns<VerifyCertificateRequest>(
      {{"[]", "invalid length 0, expected struct VerifyCertificateRequest with 1 element"}});
  check_patterns<CertificateLifecycleRequest>(
      {{"true", "invalid type: boolean `true`, expected struct CertificateLifecycleRequest"}});
  // An unknown key alone still reports the missing id, because extra members are ignored rather
  // than refused.
  check_patterns<CertificateHistoryRequest>(
      {{R"({"x":1})", "missing field `certificate_id`"},
       {R"({"certificate_id":"$ID"})", R"(ok:{"certificate_id":"$ID"})"}});
}

// from and to may arrive in any key order and are written back in field order.
TEST(CertificateRequests, TransferLoanAndReturn) {
  check_patterns<TransferCertificateRequest>({
      {R"({"to":"did:c","from":"did:b","certificate_id":"$ID"})",
       R"(ok:{"certificate_id":"$ID","from":"did:b","to":"did:c"})"},
      {R"(["$ID"])",
       "invalid length 1, expected struct TransferCertificateRequest with 3 elements"},
      // A bad value comes before a missing field.
      {R"({"certificate_id":"$ID","to":5})", "invalid type: integer `5`, expected a string"},
      {R"({"certificate_id":"$ID","from":"did:b"})", "missing field `to`"},
      {R"({"certificate_id":"$ID","from":"did:b","to":null})",
       "invalid type: null, expected a string"},
      // Params are read in key order, text in document order.
      {R"({"to":5,"certificate_id":7})",
       "invalid type: integer `7`, expected a formatted UUID string",
       "invalid type: integer `5`, expected a string"},
  });
  // Only failure cases: terms cannot be null, and the array form needs all four slots.
  check_patterns<LoanCertificateRequest>({
      {R"({"certificate_id":"$ID","lender":"did:a","borrower":"did:b","terms":null})",
       "invalid type: null, expected struct LoanTerms"},
      {R"(["$ID","did:a","did:b"])",
       "invalid length 3, expected struct LoanCertificateRequest with 4 elements"},
  });
  check_patterns<ReturnCertificateRequest>({
      {R"(["$ID","did:b"])", R"(ok:{"certificate_id":"$ID","returner":"did:b"})"},
      {R"({"certificate_id":"$ID"})", "missing field `returner`"},
  });
}

// metadata may be left out of an object and then reads as null, yet the three-element array fails.
// A non-object metadata is refused by the CertificateMetadata reader.
TEST(CertificateRequests, MintAndBatchItems) {
  check_patterns<MintCertificateRequest>({
      {R"({"spine_id":"$ID","cert_type":$CT,"owner":"did:a"})",
       R"(ok:{"spine_id":"$ID","cert_type":$CT,"owner":"did:a","metadata":null})"},
      {R"(["$ID",$CT,"did:a"])",
       "invalid length 3, expected struct MintCertificateRequest with 4 elements"},
      {R"({"spine_id":"$ID","cert_type":$CT,"owner":"did:a","metadata":5})",
       "invalid type: integer `5`, expected struct CertificateMetadata"},
  });
  // Items follow the mint rules one by one: either form per item, all three array slots required,
  // and a fourth element refused. A map, a null items value or a null item each fails.
  check_patterns<MintCertificateBatchRequest>({
      {"{}", "missing field `spine_id`"},
      {R"({"spine_id":"$ID","items":[]})", R"(ok:{"spine_id":"$ID","items":[]})"},
      {R"({"spine_id":"$ID","items":{}})", "invalid type: map, expected a sequence"},
      {R"({"spine_id":"$ID","items":null})", "invalid type: null, expected a sequence"},
      {R"({"spine_id":"$ID","items":[null]})", "invalid type: null, expected struct BatchMintItem"},
      {R"({"spine_id":"$ID","items":[{"cert_type":$CT,"owner":"did:a"}]})",
       R"(ok:{"spine_id":"$ID","items":[{"cert_type":$CT,"owner":"did:a","metadata":null}]})"},
      {R"({"spine_id":"$ID","items":[[$CT,"did:a",null]]})",
       R"(ok:{"spine_id":"$ID","items":[{"cert_type":$CT,"owner":"did:a","metadata":null}]})"},
      {R"({"spine_id":"$ID","items":[[$CT,"did:a"]]})",
       "invalid length 2, expected struct BatchMintItem with 3 elements"},
      {R"({"spine_id":"$ID","items":[[$CT,"did:a",null,1]]})",
       "invalid length 4, expected fewer elements in array", "trailing characters"},
      // The first failing item ends the read.
      {R"({"spine_id":"$ID","items":[{"cert_type":$CT,"owner":"did:a"},{"owner":"did:b"}]})",
       "missing field `cert_type`"},
  });
}

// Three distinct ids, so that the array form shows which field takes which.
std::string with_slice_ids(std::string pattern) {
  // The ids differ only in their last byte (01, 02 and 03), and each mark is two characters long,
  // matching the fixed length passed to replace.
  const std::pair<const char*, const char*> ids[] = {
      {"$W", "0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e01"},
      {"$S", "0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e02"},
      {"$O", "0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e03"},
  };
  for (const auto& [mark, id] : ids) {
    // The replaced length is fixed at 2, so a mark of any other length would leave characters
    // behind.
    for (auto at = pattern.find(mark); at != std::string::npos; at = pattern.find(mark)) {
      pattern.replace(at, 2, id);
    }
  }
  return pattern;
}

// Four required fields in the array order waypoint, slice, origin, committer; the three distinct
// ids make that order visible in the ok text. An upper-case slice id and an empty committer both
// read, and five elements are too many.
TEST(SliceRequests, AnchorSlice) {
  const std::string ok = with_slice_ids(
      R"(ok:{"waypoint_spine_id":"$W","slice_id":"$S","origin_spine_id":"$O","committer":"did:c"})");
  auto anchor = [](const std::string& members) {
    return with_slice_ids(R"({"waypoint_spine_id":"$W","origin_spine_id":"$O")" + members + "}");
  };
  const auto bad = core::Uuid::parse("not-a-uuid");
  ASSERT_FALSE(bad);
  check<AnchorSliceRequest>({
      {anchor(R"(,"slice_id":"$S","committer":"did:c")"), ok},
      {anchor(R"(,"slice_id":"0190D6A4-7F3C-7C3E-9A5E-3F1C2B7D8E02","committer":"did:c")"), ok},
      {with_slice_ids(R"(["$W","$S","$O","did:c"])"), ok},
      {anchor(R"(,"slice_id":"$S","committer":"")"),
       with_slice_ids(
           R"(ok:{"waypoint_spine_id":"$W","slice_id":"$S","origin_spine_id":"$O","committer":""})")},
      {with_slice_ids(R"({"waypoint_spine_id":"$W","slice_id":"$S","committer":"did:c"})"),
       "missing field `origin_spine_id`"},
      {with_slice_ids(R"(["$W","$S","$O"])"),
       "invalid length 3, expected struct AnchorSliceRequest with 4 elements"},
      {with_slice_ids(R"(["$W","$S","$O","did:c",{}])"),
       "invalid length 5, expected fewer elements in array", "trailing characters"},
      {anchor(R"(,"slice_id":7,"committer":"did:c")"),
       "invalid type: integer `7`, expected a formatted UUID string"},
      {anchor(R"(,"slice_id":"not-a-uuid","committer":"did:c")"),
       "UUID parsing failed: " + bad.error()},
      // Params are read in key order (committer first), text in document order.
      {anchor(R"(,"slice_id":2,"committer":1)"), "invalid type: integer `1`, expected a string",
       "invalid type: integer `2`, expected a formatted UUID string"},
      {"{}", "missing field `waypoint_spine_id`"},
      {"null", "missing field `waypoint_spine_id`",
       "invalid type: null, expected struct AnchorSliceRequest"},
  });
}

// Keys given in reverse order come back in field order. The requester may be empty, but not null
// or missing.
TEST(SliceRequests, CheckoutSlice) {
  check<CheckoutSliceRequest>({
      {with_slice_ids(R"({"requester":"","slice_id":"$S","waypoint_spine_id":"$W"})"),
       with_slice_ids(R"(ok:{"waypoint_spine_id":"$W","slice_id":"$S","requester":""})")},
      {with_slice_ids(R"(["$W","$S","did:r"])"),
       with_slice_ids(R"(ok:{"waypoint_spine_id":"$W","slice_id":"$S","requester":"did:r"})")},
      {with_slice_ids(R"(["$W","$S"])"),
       "invalid length 2, expected struct CheckoutSliceRequest with 3 elements"},
      {with_slice_ids(R"({"waypoint_spine_id":"$W","slice_id":"$S"})"),
       "missing field `requester`"},
      {with_slice_ids(R"({"waypoint_spine_id":"$W","slice_id":"$S","requester":null})"),
       "invalid type: null, expected a string"},
      {R"("abc")", R"(invalid type: string "abc", expected struct CheckoutSliceRequest)"},
      {"null", "missing field `waypoint_spine_id`",
       "invalid type: null, expected struct CheckoutSliceRequest"},
  });
}

// Lower-case hex of the bytes 0 to 31, the same bytes as byte_array(32), so a case may give a hash
// either way and expect one ok text.
std::string hex_of_byte_array() {
  std::string hex;
  for (int k = 0; k < 32; ++k) hex += fmt::format("{:02x}", k);
  return hex;
}

// entry_hash reads from the number array or from the hex string, in both the object and the array
// form, and is written back as numbers.
TEST(ProofRequests, GenerateInclusionProofTakesEitherHashForm) {
  const std::string ok = with_id(R"(ok:{"spine_id":"$ID","entry_hash":)") + byte_array(32) + "}";
  check<GenerateInclusionProofRequest>({
      {with_id(R"({"spine_id":"$ID","entry_hash":)") + byte_array(32) + "}", ok},
      {with_id(R"({"spine_id":"$ID","entry_hash":")") + hex_of_byte_array() + "\"}", ok},
      {with_id(R"(["$ID",")") + hex_of_byte_array() + "\"]", ok},
      {with_id(R"(["$ID"])"),
       "invalid length 1, expected struct GenerateInclusionProofRequest with 2 elements"},
      {with_id(R"({"spine_id":"$ID"})"), "missing field `entry_hash`"},
      {"null", "missing field `spine_id`",
       "invalid type: null, expected struct GenerateInclusionProofRequest"},
  });
}

// Covers the wrapper alone: the proof as an object member or as the single array element, too many
// or too few elements, a null proof and a missing proof.
TEST(ProofRequests, VerifyInclusionProof) {
  // A proof in its written form, which reads back to itself.
  const std::string proof =
      with_id(R"({"entry":{"index":3,"previous":null,"spine_id":"$ID","timestamp":42,)"
              R"("committer":"did:x","entry_type":{"MetadataUpdate":{"field":"f","value":"v"}},)"
              R"("payload":null,"metadata":{},"signature":[]},"entry_hash":)") +
      byte_array(32) + R"(,"path":[],"tip":)" + byte_array(32) +
      with_id(R"(,"spine_id":"$ID","timestamp":7,"owner_attestation":null})");
  const std::string ok = R"(ok:{"proof":)" + proof + "}";
  check<VerifyInclusionProofRequest>({
      {R"({"proof":)" + proof + "}", ok},
      {"[" + proof + "]", ok},
      {"[" + proof + ",1]", "invalid length 2, expected fewer elements in array",
       "trailing characters"},
      {"[]", "invalid length 0, expected struct VerifyInclusionProofRequest with 1 element"},
      {R"({"proof":null})", "invalid type: null, expected struct InclusionProof"},
      // The proof reader's own failure passes through.
      {R"({"proof":{"timestamp":-1}})", "invalid value: integer `-1`, expected u64"},
      {"{}", "missing field `proof`"},
      {"null", "missing field `proof`",
       "invalid type: null, expected struct VerifyInclusionProofRequest"},
  });
}

// block_height defaults to 0, and anchor_timestamp is required and reads up to
// 18446744073709551615. anchor_target reads from a bare name or a tagged object, and tx_ref may be
// empty.
TEST(AnchorRequests, PublishDefaultsBlockHeightAndRequiresTimestamp) {
  auto publish = [](const std::string& members) {
    return with_id(R"({"spine_id":"$ID","anchor_target":"Bitcoin","tx_ref":"tx")") + members + "}";
  };
  auto published = [](const char* height, const char* timestamp) {
    // Builds the expected text with block_height before anchor_timestamp, the Record's order,
    // whatever order the input used.
    return with_id(R"(ok:{"spine_id":"$ID","anchor_target":"Bitcoin","tx_ref":"tx",)") +
           "\"block_height\":" + height + ",\"anchor_timestamp\":" + timestamp + "}";
  };
  // The reader lists the six known targets in this order; adding or reordering a target changes
  // this text.
  const std::string unknown_target =
      "unknown variant `Dogecoin`, expected one of `Bitcoin`, `Ethereum`, `Rfc3161Tsa`, "
      "`FederatedSpine`, `DataCommons`, `Other`";
  check<AnchorPublishRequest>({
      {publish(""), "missing field `anchor_timestamp`"},
      {publish(R"(,"anchor_timestamp":5)"), published("0", "5")},
      {publish(R"(,"anchor_timestamp":5,"block_height":9)"), published("9", "5")},
      {publish(R"(,"anchor_timestamp":18446744073709551615,"block_height":0)"),
       published("0", "18446744073709551615")},
      {publish(R"(,"anchor_timestamp":5,"block_height":null)"), "invalid type: null, expected u64"},
      {publish(R"(,"anchor_timestamp":-1)"), "invalid value: integer `-1`, expected u64"},
      {publish(R"(,"anchor_timestamp":1.5)"), "invalid type: floating point `1.5`, expected u64"},
      // The array may stop before block_height, never before anchor_timestamp.
      {with_id(R"(["$ID","Bitcoin","tx"])"),
       "invalid length 4, expected struct AnchorPublishRequest with 5 elements"},
      {with_id(R"(["$ID","Bitcoin","tx",9])"),
       "invalid length 4, expected struct AnchorPublishRequest with 5 elements"},
      {with_id(R"(["$ID","Bitcoin","tx",9,5])"), published("9", "5")},
      {with_id(R"(["$ID","Bitcoin","tx",9,5,null])"),
       "invalid length 6, expected fewer elements in array", "trailing characters"},
      {with_id(R"({"spine_id":"$ID","anchor_target":{"Rfc3161Tsa":{"tsa_url":"u"}},"tx_ref":"",)"
               R"("anchor_timestamp":0})"),
       with_id(R"(ok:{"spine_id":"$ID","anchor_target":{"Rfc3161Tsa":{"tsa_url":"u"}},)"
               R"("tx_ref":"","block_height":0,"anchor_timestamp":0})")},
      {with_id(
           R"({"spine_id":"$ID","anchor_target":"Dogecoin","tx_ref":"tx","anchor_timestamp":5})"),
       unknown_target},
      {"null", "missing field `spine_id`",
       "invalid type: null, expected struct AnchorPublishRequest"},
  });
}

// Same defaults as the single publish. spine_ids must be an array, and every element must be a
// UUID string.
TEST(AnchorRequests, PublishBatch) {
  auto batch = [](const std::string& spine_ids, const std::string& rest) {
    return with_id(R"({"spine_ids":)" + spine_ids + R"(,"anchor_target":"Ethereum","tx_ref":"tx")" +
                   rest + "}");
  };
  auto read = [](const std::string& spine_ids, const char* height) {
    return with_id(R"(ok:{"spine_ids":)" + spine_ids +
                   R"(,"anchor_target":"Ethereum","tx_ref":"tx","block_height":)" + height +
                   R"(,"anchor_timestamp":5})");
  };
  check<AnchorPublishBatchRequest>({
      // Any number of spines, repeats included: the operation judges the list.
      {batch("[]", R"(,"anchor_timestamp":5)"), read("[]", "0")},
      {batch(R"(["$ID","$ID"])", R"(,"block_height":3,"anchor_timestamp":5)"),
       read(R"(["$ID","$ID"])", "3")},
      {with_id(R"([["$ID"],"Ethereum","tx",3,5])"), read(R"(["$ID"])", "3")},
      {with_id(R"([["$ID"],"Ethereum","tx"])"),
       "invalid length 4, expected struct AnchorPublishBatchRequest with 5 elements"},
      {batch(R"("x")", R"(,"anchor_timestamp":5)"),
       R"(invalid type: string "x", expected a sequence)"},
      {batch(R"(["$ID",5])", R"(,"anchor_timestamp":5)"),
       "invalid type: integer `5`, expected a formatted UUID string"},
      {batch("[]", R"(,"anchor_timestamp":5,"block_height":null)"),
       "invalid type: null, expected u64"},
      {batch("[]", ""), "missing field `anchor_timestamp`"},
      {"{}", "missing field `spine_ids`"},
      {"null", "missing field `spine_ids`",
       "invalid type: null, expected struct AnchorPublishBatchRequest"},
  });
}

// A plain_hash field takes only a 32-number array or nothing. The 256 case joins "[256," with
// byte_array(31) stripped of its "[", giving 32 elements whose first is out of range.
TEST(AnchorRequests, VerifyTakesOnlyTheArrayHashOrNone) {
  const std::string none = with_id(R"(ok:{"spine_id":"$ID","anchor_entry_hash":null})");
  auto verify = [](const std::string& hash) {
    return with_id(R"({"spine_id":"$ID","anchor_entry_hash":)") + hash + "}";
  };
  const std::string hex = hex_of_byte_array();
  check<AnchorVerifyRequest>({
      {with_id(R"({"spine_id":"$ID"})"), none},
      {with_id(R"(["$ID"])"), none},
      {verify("null"), none},
      {with_id(R"(["$ID",null])"), none},
      {verify(byte_array(32)),
       with_id(R"(ok:{"spine_id":"$ID","anchor_entry_hash":)") + byte_array(32) + "}"},
      {with_id(R"(["$ID",)") + byte_array(32) + "]",
       with_id(R"(ok:{"spine_id":"$ID","anchor_entry_hash":)") + byte_array(32) + "}"},
      {verify('"' + hex + '"'),
       R"(invalid type: string ")" + hex + R"(", expected an array of length 32)"},
      {verify(R"({})"), "invalid type: map, expected an array of length 32"},
      {verify(byte_array(31)), "invalid length 31, expected an array of length 32"},
      {verify(byte_array(33)), "invalid length 33, expected fewer elements in array",
       "trailing characters"},
      {verify("[256," + byte_array(31).substr(1)), "invalid value: integer `256`, expected u8"},
      {with_id(R"(["$ID",null,1])"), "invalid length 3, expected fewer elements in array",
       "trailing characters"},
      {"[]", "invalid length 0, expected struct AnchorVerifyRequest with 2 elements"},
      {"null", "missing field `spine_id`",
       "invalid type: null, expected struct AnchorVerifyRequest"},
  });
}

// $ID is the spine, $SID the session or braid; $H a hash as 32 numbers, $X the
// same hash as hex digits.
std::string with_session(std::string pattern) {
  // $X is quoted hex text and $H the bare number array of the same bytes, so a case may give the
  // hash either way and expect $H back; $ID is left to with_id.
  const std::pair<const char*, std::string> marks[] = {
      {"$SID", "0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e02"},
      {"$H", byte_array(32)},
      {"$X", '"' + hex_of_byte_array() + '"'},
  };
  for (const auto& [mark, text] : marks) {
    const std::string_view m = mark;
    for (auto at = pattern.find(m); at != std::string::npos; at = pattern.find(m)) {
      // Removes m.size() characters, since $SID is four characters long and $H and $X two; no
      // replacement text contains a mark, so each loop ends.
      pattern.replace(at, m.size(), text);
    }
  }
  return with_id(std::move(pattern));
}

// Like check_patterns, fills every string of each case, with an empty text staying empty.
template <class T>
void check_sessions(const std::vector<Case>& cases) {
  std::vector<Case> filled;
  for (const Case& c : cases) {
    filled.push_back({with_session(c.input), with_session(c.params), with_session(c.text)});
  }
  check<T>(filled);
}

// session_type may be left out of the object or the array, or be null, but the array needs at
// least its first three slots. session_id must be a UUID, so "my-session" fails with core::Uuid's
// own message.
TEST(SessionRequests, DehydrateSessionTypeMayBeLeftOff) {
  const auto bad = core::Uuid::parse("my-session");
  ASSERT_FALSE(bad);
  const std::string none =
      R"(ok:{"spine_id":"$ID","session_id":"$SID","committer":"did:c","session_type":null})";
  check_sessions<DehydrateSessionRequest>({
      {R"({"spine_id":"$ID","session_id":"$SID","committer":"did:c"})", none},
      {R"({"spine_id":"$ID","session_id":"$SID","committer":"did:c","session_type":null})", none},
      {R"(["$ID","$SID","did:c"])", none},
      {R"(["$ID","$SID","did:c","game"])",
       R"(ok:{"spine_id":"$ID","session_id":"$SID","committer":"did:c","session_type":"game"})"},
      {R"(["$ID","$SID"])",
       "invalid length 2, expected struct DehydrateSessionRequest with 4 elements"},
      {R"(["$ID","$SID","did:c",null,1])", "invalid length 5, expected fewer elements in array",
       "trailing characters"},
      {R"({"spine_id":"$ID","session_id":"my-session","committer":"did:c"})",
       "UUID parsing failed: " + bad.error()},
      {R"({"spine_id":"$ID","session_id":"$SID","committer":"did:c","session_type":3})",
       "invalid type: integer `3`, expected a string"},
      {"{}", "missing field `spine_id`"},
      {"null", "missing field `spine_id`",
       "invalid type: null, expected struct DehydrateSessionRequest"},
  });
}

// The array order puts vertex_count before committer, so [spine, session, hash, 7, "did:c"] reads.
// vertex_count is a required u64: 0 reads, while absence, -1, 1.5 and "7" fail. A null hash fails
// with the two-form message.
TEST(SessionRequests, CommitSession) {
  const std::string ok =
      R"(ok:{"spine_id":"$ID","session_id":"$SID","session_hash":$H,"vertex_count":7,"committer":"did:c"})";
  // An empty count leaves the vertex_count member out entirely; that is how the missing-field case
  // is built.
  auto commit = [](const std::string& hash, const std::string& count) {
    return R"({"spine_id":"$ID","session_id":"$SID","session_hash":)" + hash +
           R"(,"committer":"did:c")" + (count.empty() ? "" : ",\"vertex_count\":" + count) + "}";
  };
  check_sessions<CommitSessionRequest>({
      // Both hash forms give the same bytes.
      {commit("$H", "7"), ok},
      {commit("$X", "7"), ok},
      {R"(["$ID","$SID",$X,7,"did:c"])", ok},
      {commit("$H", "0"),
       R"(ok:{"spine_id":"$ID","session_id":"$SID","session_hash":$H,"vertex_count":0,"committer":"did:c"})"},
      {commit("$H", ""), "missing field `vertex_count`"},
      {commit("$H", "-1"), "invalid value: integer `-1`, expected u64"},
      {commit("$H", "1.5"), "invalid type: floating point `1.5`, expected u64"},
      {commit("$H", R"("7")"), R"(invalid type: string "7", expected u64)"},
      {commit("null", "7"),
       "invalid type: null, expected a 32-byte array or 64-character hex string"},
      {R"(["$ID","$SID",$H,7])",
       "invalid length 4, expected struct CommitSessionRequest with 5 elements"},
      // Missing fields are named in declaration order.
      {R"({"spine_id":"$ID","session_id":"$SID"})", "missing field `session_hash`"},
      {"null", "missing field `spine_id`",
       "invalid type: null, expected struct CommitSessionRequest"},
  });
}

// subjects is required and kept exactly as sent, order and repeats included. The hash goes in as
// hex and comes back as numbers.
TEST(SessionRequests, CommitBraidSubjects) {
  auto braid = [](const std::string& subjects) {
    return R"({"spine_id":"$ID","braid_id":"$SID","braid_hash":$X,"committer":"did:c")" +
           (subjects.empty() ? "" : ",\"subjects\":" + subjects) + "}";
  };
  auto read = [](const std::string& subjects) {
    return R"(ok:{"spine_id":"$ID","braid_id":"$SID","braid_hash":$H,"subjects":)" + subjects +
           R"(,"committer":"did:c"})";
  };
  check_sessions<CommitBraidRequest>({
      {braid("[]"), read("[]")},
      {braid(R"(["did:b","did:a","did:b"])"), read(R"(["did:b","did:a","did:b"])")},
      {R"(["$ID","$SID",$H,["did:s"],"did:c"])", read(R"(["did:s"])")},
      {braid(""), "missing field `subjects`"},
      {braid(R"(["did:a",1])"), "invalid type: integer `1`, expected a string"},
      {braid(R"({"did:a":1})"), "invalid type: map, expected a sequence"},
      {braid(R"("did:a")"), R"(invalid type: string "did:a", expected a sequence)"},
      {R"(["$ID","$SID",$H])",
       "invalid length 3, expected struct CommitBraidRequest with 5 elements"},
      {"{}", "missing field `spine_id`"},
  });
}

// committer_did may be absent, null or a string, but the array needs its fourth slot. The summary
// is a nested record with its own errors and its own six-slot array form.
TEST(PermanentStorageRequests, CommitSessionAndItsSummary) {
  constexpr const char* summary =
      R"({"session_type":"game","vertex_count":3,"leaf_count":9,"started_at":5,"ended_at":2,"outcome":"done"})";
  // commit and read differ only in the committer part, so the merkle_root "not hex" passes through
  // unchanged in every case.
  auto commit = [&](const std::string& members) {
    return std::string(R"({"session_id":"s","merkle_root":"not hex","summary":)") + summary +
           members + "}";
  };
  auto read = [&](const char* committer) {
    return std::string(R"(ok:{"session_id":"s","merkle_root":"not hex","summary":)") + summary +
           R"(,"committer_did":)" + committer + "}";
  };
  // Varies only the summary value, to reach the nested record's own errors.
  auto with_summary = [](const std::string& value) {
    return R"({"session_id":"s","merkle_root":"m","summary":)" + value + "}";
  };
  check<PermanentStorageCommitRequest>({
      // Ids and hashes are taken as any text; the numbers unchecked.
      {commit(""), read("null")},
      {commit(R"(,"committer_did":"did:c")"), read(R"("did:c")")},
      {commit(R"(,"committer_did":null)"), read("null")},
      {std::string(R"(["s","not hex",)") + summary + ",null]", read("null")},
      {std::string(R"(["s","not hex",)") + summary + "]",
       "invalid length 3, expected struct PermanentStorageCommitRequest with 4 elements"},
      {std::string(R"({"session_id":"s","summary":)") + summary + "}",
       "missing field `merkle_root`"},
      // The params value is read in key order, committer_did before summary.
      {R"({"summary":{},"committer_did":5,"session_id":"s","merkle_root":"m"})",
       "invalid type: integer `5`, expected a string", "missing field `session_type`"},
      {with_summary("null"),
       "invalid type: null, expected struct PermanentStorageDehydrationSummary"},
      {with_summary("{}"), "missing field `session_type`"},
      {with_summary(
           R"({"session_type":"g","vertex_count":1,"leaf_count":1,"started_at":1,"ended_at":1})"),
       "missing field `outcome`"},
      {with_summary(R"({"ended_at":-5})"), "invalid value: integer `-5`, expected u64"},
      {with_summary(R"(["g",1,1,1,1])"),
       "invalid length 5, expected struct PermanentStorageDehydrationSummary with 6 elements"},
      {with_summary(R"(["g",1,2,3,4,"o"])"),
       R"(ok:{"session_id":"s","merkle_root":"m","summary":{"session_type":"g","vertex_count":1,)"
       R"("leaf_count":2,"started_at":3,"ended_at":4,"outcome":"o"},"committer_did":null})"},
      {"null", "missing field `session_id`",
       "invalid type: null, expected struct PermanentStorageCommitRequest"},
  });
}

// Both records give the same ok text for the same input, so one ok string serves both. The ids and
// the hash are text, so "not-a-uuid" and "0xZZ" read unchecked.
TEST(PermanentStorageRequests, VerifyAndGetCommitTakeIdsAsText) {
  const std::string ok = R"(ok:{"spine_id":"not-a-uuid","entry_hash":"0xZZ","index":4})";
  check<PermanentStorageVerifyRequest>({
      {R"({"spine_id":"not-a-uuid","entry_hash":"0xZZ","index":4})", ok},
      {R"(["not-a-uuid","0xZZ",4])", ok},
      {R"({"spine_id":3,"entry_hash":"h","index":4})",
       "invalid type: integer `3`, expected a string"},
      {R"({"spine_id":"s","entry_hash":"h"})", "missing field `index`"},
      {"null", "missing field `spine_id`",
       "invalid type: null, expected struct PermanentStorageVerifyRequest"},
  });
  check<PermanentStorageGetCommitRequest>({
      {R"(["not-a-uuid","0xZZ",4])", ok},
      {R"(["s","h"])",
       "invalid length 2, expected struct PermanentStorageGetCommitRequest with 3 elements"},
      {"{}", "missing field `spine_id`"},
  });
}

// data is required but may be any JSON value, including null, negative fractions and nested
// objects. bond_id may be empty but must be a string.
TEST(LedgerRequests, BondStoreTakesAnyDataButNeedsIt) {
  check<BondLedgerStoreRequest>({
      {R"({"bond_id":"b","data":null})", R"(ok:{"bond_id":"b","data":null})"},
      {R"({"bond_id":"","data":-2.5})", R"(ok:{"bond_id":"","data":-2.5})"},
      // Objects inside the data are held in key order.
      {R"({"data":[{"b":1,"a":{"d":true,"c":null}}],"bond_id":"b"})",
       R"(ok:{"bond_id":"b","data":[{"a":{"c":null,"d":true},"b":1}]})"},
      {R"(["b",null])", R"(ok:{"bond_id":"b","data":null})"},
      {R"(["b"])", "invalid length 1, expected struct BondLedgerStoreRequest with 2 elements"},
      {R"({"bond_id":"b"})", "missing field `data`"},
      {R"({"bond_id":5,"data":1})", "invalid type: integer `5`, expected a string"},
      {"null", "missing field `bond_id`",
       "invalid type: null, expected struct BondLedgerStoreRequest"},
  });
  check<BondLedgerRetrieveRequest>({
      {R"(["b"])", R"(ok:{"bond_id":"b"})"},
      {"[]", "invalid length 0, expected struct BondLedgerRetrieveRequest with 1 element"},
      {"null", "missing field `bond_id`",
       "invalid type: null, expected struct BondLedgerRetrieveRequest"},
  });
}

// Fieldless records: members are ignored, any element makes the array too long, and a scalar is
// refused; null reads only through params.
TEST(LedgerRequests, ListAndEventCountTakeAnyObjectAndOnlyTheEmptyArray) {
  check<BondLedgerListRequest>({
      {"null", "ok:{}", "invalid type: null, expected struct BondLedgerListRequest"},
      {R"({"limit":10,"x":[null,{}]})", "ok:{}"},
      {"[]", "ok:{}"},
      {"[1]", "invalid length 1, expected fewer elements in array", "trailing characters"},
      {"true", "invalid type: boolean `true`, expected struct BondLedgerListRequest"},
  });
  check<TrustEventCountRequest>({
      {"{}", "ok:{}"},
      {"[]", "ok:{}"},
      {"7", "invalid type: integer `7`, expected struct TrustEventCountRequest"},
  });
}

// entry_type reads in the object or the array form. gate_did takes the empty string but refuses
// null.
TEST(LedgerRequests, TrustAnchorAndQuery) {
  check<TrustAnchorRequest>({
      {with_type(R"({"entry_type":$T})"), with_type(R"(ok:{"entry_type":$T})")},
      {with_type(R"([$T])"), with_type(R"(ok:{"entry_type":$T})")},
      // The entry type's own failure passes through.
      {R"({"entry_type":{"MetadataUpdate":{"field":"k"}}})", "missing field `value`"},
      {"[]", "invalid length 0, expected struct TrustAnchorRequest with 1 element"},
      {"null", "missing field `entry_type`",
       "invalid type: null, expected struct TrustAnchorRequest"},
  });
  check<TrustQueryRequest>({
      {R"(["did:g"])", R"(ok:{"gate_did":"did:g"})"},
      {R"({"gate_did":""})", R"(ok:{"gate_did":""})"},
      {R"({"gate_did":null})", "invalid type: null, expected a string"},
      {"[]", "invalid length 0, expected struct TrustQueryRequest with 1 element"},
      {"null", "missing field `gate_did`", "invalid type: null, expected struct TrustQueryRequest"},
  });
}

// include_details defaults to false: null params, an empty object and an empty array all read that
// way. An explicit null or the string "true" fails.
TEST(HealthRequests, HealthCheckDefaultsIncludeDetails) {
  check<HealthCheckRequest>({
      {"null", R"(ok:{"include_details":false})",
       "invalid type: null, expected struct HealthCheckRequest"},
      {"{}", R"(ok:{"include_details":false})"},
      {"[]", R"(ok:{"include_details":false})"},
      {R"({"include_details":true})", R"(ok:{"include_details":true})"},
      {"[true]", R"(ok:{"include_details":true})"},
      {R"({"include_details":null})", "invalid type: null, expected a boolean"},
      {R"({"include_details":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {"[true,false]", "invalid length 2, expected fewer elements in array", "trailing characters"},
      {"1", "invalid type: integer `1`, expected struct HealthCheckRequest"},
  });
}

// Only session_id is required; the other four fields take their defaults, with the preferred
// cipher coming from default_klar_cipher. client_nonce and bond_type accept null, ciphers keeps
// repeats, and client_nonce is kept even when it is not base64.
TEST(HealthRequests, KlarNegotiateDefaults) {
  // default_klar_cipher returns "chacha20-poly1305", so a read without preferred_cipher writes
  // that value back.
  const std::string defaults =
      R"(ok:{"session_id":"s1","preferred_cipher":"chacha20-poly1305","ciphers":[],)"
      R"("client_nonce":null,"bond_type":null})";
  check<KlarNegotiateRequest>({
      // The session id is free text, not a UUID.
      {R"({"session_id":"s1"})", defaults},
      {R"(["s1"])", defaults},
      {R"({"session_id":"s1","client_nonce":null,"bond_type":null})", defaults},
      {R"(["s1","aes",["x","x"],"not base64!","b"])",
       R"(ok:{"session_id":"s1","preferred_cipher":"aes","ciphers":["x","x"],)"
       R"("client_nonce":"not base64!","bond_type":"b"})"},
      {R"(["s1","aes",[],null,null,null])", "invalid length 6, expected fewer elements in array",
       "trailing characters"},
      {"[]", "invalid length 0, expected struct KlarNegotiateRequest with 5 elements"},
      // Defaulted fields refuse null.
      {R"(["s1",null])", "invalid type: null, expected a string"},
      {R"({"session_id":"s1","ciphers":null})", "invalid type: null, expected a sequence"},
      {R"({"session_id":"s1","ciphers":["chacha20-poly1305",5]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"preferred_cipher":"aes","ciphers":[],"client_nonce":"n"})",
       "missing field `session_id`"},
      {"null", "missing field `session_id`",
       "invalid type: null, expected struct KlarNegotiateRequest"},
  });
}

}  // namespace
}  // namespace kelvarn::api
