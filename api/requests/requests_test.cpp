// The spine, entry and certificate request records through both readers: JSON-RPC params
// (parse_params) and the binary RPC's JSON text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/requests/certificate_requests.hpp"
#include "api/requests/entry_requests.hpp"
#include "api/requests/parse_params.hpp"
#include "api/requests/spine_requests.hpp"
#include "core/json/form_testing.hpp"

namespace kelvarn::api {
namespace {

using core::json::testing::read_text_outcome;

struct Case {
  std::string input;
  // "ok:" and the record read, written back as JSON text; or the error text.
  std::string params;
  // The JSON text reader's outcome without its position; empty: as params.
  std::string text = {};
};

template <class T>
std::string params_outcome(const std::string& input) {
  core::json::ReadError err;
  auto parsed = core::json::parse_json(input, err);
  if (!parsed) return "parse:" + err.message;
  auto r = parse_params<T>(*parsed);
  return r ? "ok:" + core::json::write_json_text(*r) : r.error();
}

template <class T>
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(params_outcome<T>(c.input), c.params) << "params: " << c.input;
    EXPECT_EQ(read_text_outcome<T>(c.input, false), c.text.empty() ? c.params : c.text)
        << "text: " << c.input;
  }
}

constexpr const char* kId = "0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e90";

std::string with_id(std::string pattern) {
  for (auto at = pattern.find("$ID"); at != std::string::npos; at = pattern.find("$ID")) {
    pattern.replace(at, 3, kId);
  }
  return pattern;
}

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

TEST(SpineRequests, ListSpinesTakesAnyObjectAndOnlyTheEmptyArray) {
  check<ListSpinesRequest>({
      {"null", "ok:{}", "invalid type: null, expected struct ListSpinesRequest"},
      {"{}", "ok:{}"},
      {R"({"a":1,"b":[null]})", "ok:{}"},
      {"[]", "ok:{}"},
      {"true", "invalid type: boolean `true`, expected struct ListSpinesRequest"},
  });
}

TEST(SpineRequests, RecordWithoutFieldsRefusesAnyElement) {
  EXPECT_EQ(params_outcome<ListSpinesRequest>("[1]"),
            "invalid length 1, expected fewer elements in array");
  EXPECT_EQ(read_text_outcome<ListSpinesRequest>("[1]", true),
            "trailing characters at line 1 column 2");
}

TEST(SpineRequests, GetSpineAndStatus) {
  const std::string ok = with_id(R"(ok:{"spine_id":"$ID"})");
  const auto bad = core::Uuid::parse("not-a-uuid");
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
  check<SpineStatusRequest>({
      {with_id(R"(["$ID"])"), ok},
      {"[]", "invalid length 0, expected struct SpineStatusRequest with 1 element"},
      {"null", "missing field `spine_id`",
       "invalid type: null, expected struct SpineStatusRequest"},
  });
}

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

constexpr const char* kType = R"({"MetadataUpdate":{"field":"k","value":"v"}})";

std::string with_type(std::string pattern) {
  pattern = with_id(std::move(pattern));
  for (auto at = pattern.find("$T"); at != std::string::npos; at = pattern.find("$T")) {
    pattern.replace(at, 2, kType);
  }
  return pattern;
}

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

std::string byte_array(int n) {
  std::string out = "[";
  for (int k = 0; k < n; ++k) out += (k ? "," : "") + std::to_string(k);
  return out + "]";
}

TEST(EntryRequests, GetEntry) {
  std::string hex;
  for (int k = 0; k < 32; ++k) hex += fmt::format("{:02X}", k);
  const std::string ok = with_id(R"(ok:{"spine_id":"$ID","entry_hash":)") + byte_array(32) + "}";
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

TEST(EntryRequests, GetTip) {
  check<GetTipRequest>({
      {with_id(R"(["$ID"])"), with_id(R"(ok:{"spine_id":"$ID"})")},
      {"[]", "invalid length 0, expected struct GetTipRequest with 1 element"},
      {"null", "missing field `spine_id`", "invalid type: null, expected struct GetTipRequest"},
  });
}

TEST(EntryRequests, ListEntriesDefaultsAndNumbers) {
  auto listed = [](const char* start, const char* limit) {
    return with_id(R"(ok:{"spine_id":"$ID","start":)") + start + ",\"limit\":" + limit + "}";
  };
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

constexpr const char* kCertType = R"({"Custom":{"type_uri":"u","schema_version":1}})";

std::string with_cert_type(std::string pattern) {
  for (auto at = pattern.find("$CT"); at != std::string::npos; at = pattern.find("$CT")) {
    pattern.replace(at, 3, kCertType);
  }
  return with_id(std::move(pattern));
}

template <class T>
void check_patterns(const std::vector<Case>& cases) {
  std::vector<Case> filled;
  for (const Case& c : cases) {
    filled.push_back({with_cert_type(c.input), with_cert_type(c.params), with_cert_type(c.text)});
  }
  check<T>(filled);
}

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
  check_patterns<CertificateHistoryRequest>(
      {{R"({"x":1})", "missing field `certificate_id`"},
       {R"({"certificate_id":"$ID"})", R"(ok:{"certificate_id":"$ID"})"}});
}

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

TEST(CertificateRequests, MintAndBatchItems) {
  check_patterns<MintCertificateRequest>({
      {R"({"spine_id":"$ID","cert_type":$CT,"owner":"did:a"})",
       R"(ok:{"spine_id":"$ID","cert_type":$CT,"owner":"did:a","metadata":null})"},
      {R"(["$ID",$CT,"did:a"])",
       "invalid length 3, expected struct MintCertificateRequest with 4 elements"},
      {R"({"spine_id":"$ID","cert_type":$CT,"owner":"did:a","metadata":5})",
       "invalid type: integer `5`, expected struct CertificateMetadata"},
  });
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

}  // namespace
}  // namespace kelvarn::api
