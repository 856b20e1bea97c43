// Spine configuration, waypoint, usage and attestation forms on both renderings.

#include "core/types/waypoint.hpp"

#include <gtest/gtest.h>

#include "core/types/spine_config.hpp"
#include "testing/support/record_forms.hpp"

namespace kelvarn::core {
namespace {

using kelvarn::testing::check_cases;
using kelvarn::testing::FormCase;

// A 32-element array of zeros, used for operations_hash in the summary cases.
const std::string kZeros32 = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";

// Each case gives an input and its expected outcome: "ok:" followed by the text written back, or
// an error message. A third string, where present, is the outcome expected on the other rendering.
TEST(SpineConfigForm, Cases) {
  // Optional keys missing from an object read as null, but replication_enabled is required.
  // Unknown keys such as "extra" are dropped, and the array form needs three or four elements. A
  // unit case may be a bare name or a name mapped to null, while a struct case given as a bare
  // name is refused. The renderings differ on a repeated key and on a struct case given as an
  // array.
  check_cases<SpineConfig>({
      {R"({"spine_type":"Personal","replication_enabled":false})",
       R"(ok:{"spine_type":"Personal","auto_rollup_threshold":null,"replication_enabled":false,"waypoint_config":null})"},
      {R"({"spine_type":"Personal"})", "missing field `replication_enabled`"},
      {R"({"x":1})", "missing field `spine_type`"},
      {R"({"spine_type":"Public","auto_rollup_threshold":null,"replication_enabled":true,"waypoint_config":null,"extra":[1]})",
       R"(ok:{"spine_type":"Public","auto_rollup_threshold":null,"replication_enabled":true,"waypoint_config":null})"},
      {R"(["Public",10,true])",
       R"(ok:{"spine_type":"Public","auto_rollup_threshold":10,"replication_enabled":true,"waypoint_config":null})"},
      {R"(["Public",10])", "invalid length 2, expected struct SpineConfig with 4 elements"},
      {R"(["Public",10,true,null,1])", "trailing characters",
       "invalid length 5, expected fewer elements in array"},
      {R"("Personal")", "invalid type: string \"Personal\", expected struct SpineConfig"},
      {R"({"spine_type":"Community","replication_enabled":true})",
       "invalid type: unit variant, expected struct variant"},
      {R"({"spine_type":{"Community":{}},"replication_enabled":true})",
       "missing field `community_id`"},
      {R"({"spine_type":{"Community":["c1"]},"replication_enabled":true})",
       R"(ok:{"spine_type":{"Community":{"community_id":"c1"}},"auto_rollup_threshold":null,"replication_enabled":true,"waypoint_config":null})",
       "invalid type: sequence, expected struct variant"},
      {R"({"spine_type":{"Community":[]},"replication_enabled":true})",
       "invalid length 0, expected struct variant SpineType::Community with 1 element",
       "invalid type: sequence, expected struct variant"},
      {R"({"spine_type":{"Waypoint":7},"replication_enabled":true})",
       "invalid type: integer `7`, expected struct variant SpineType::Waypoint",
       "invalid type: integer `7`, expected struct variant"},
      {R"({"spine_type":{"Waypoint":{}},"replication_enabled":true})",
       R"(ok:{"spine_type":{"Waypoint":{"max_anchor_depth":null}},"auto_rollup_threshold":null,"replication_enabled":true,"waypoint_config":null})"},
      {R"({"spine_type":{"Waypoint":{"max_anchor_depth":4294967295}},"replication_enabled":true})",
       R"(ok:{"spine_type":{"Waypoint":{"max_anchor_depth":4294967295}},"auto_rollup_threshold":null,"replication_enabled":true,"waypoint_config":null})"},
      {R"({"spine_type":{"Waypoint":{"max_anchor_depth":4294967296}},"replication_enabled":true})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"spine_type":{"Personal":null},"replication_enabled":true})",
       R"(ok:{"spine_type":"Personal","auto_rollup_threshold":null,"replication_enabled":true,"waypoint_config":null})"},
      {R"({"spine_type":"personal","replication_enabled":true})",
       "unknown variant `personal`, expected one of `Personal`, `Professional`, `Community`, "
       "`Waypoint`, `Public`"},
      {R"({"spine_type":{"Personal":null,"Public":null},"replication_enabled":true})",
       "expected value", "invalid value: map, expected map with a single key"},
      {R"({"spine_type":5,"replication_enabled":true})", "expected value",
       "invalid type: integer `5`, expected string or map"},
      {R"({"spine_type":"Public","replication_enabled":true,"spine_type":"Public"})",
       "duplicate field `spine_type`",
       R"(ok:{"spine_type":"Public","auto_rollup_threshold":null,"replication_enabled":true,"waypoint_config":null})"},
  });
}

// The smallest object WaypointConfig accepts: every required key and none of the optional or
// defaulted ones.
const char* kMinimalWaypoint =
    R"({"accept_anchors":true,"forbidden_origins":[],"propagation_policy":"Never","auto_return_expired":false,"expiry_grace_secs":5})";

TEST(WaypointConfigForm, Cases) {
  // The array form needs eight or nine elements, and forbidden_origins must be an array. Negative
  // counts fail as usize. Braced, urn and hyphenless UUIDs all read to the hyphenated lowercase
  // form, and a bad UUID names the character and position where parsing failed.
  check_cases<WaypointConfig>({
      {kMinimalWaypoint,
       R"(ok:{"accept_anchors":true,"max_anchored_slices":null,"max_anchor_depth":null,"allowed_origins":null,"forbidden_origins":[],"propagation_policy":"Never","auto_return_expired":false,"expiry_grace_secs":5,"operation_attestation":"None"})"},
      {R"([true,null,null,null,[],"SummaryOnly",true,1])",
       R"(ok:{"accept_anchors":true,"max_anchored_slices":null,"max_anchor_depth":null,"allowed_origins":null,"forbidden_origins":[],"propagation_policy":"SummaryOnly","auto_return_expired":true,"expiry_grace_secs":1,"operation_attestation":"None"})"},
      {R"([true,null,null,null,[],"SummaryOnly",true])",
       "invalid length 7, expected struct WaypointConfig with 9 elements"},
      {R"({"accept_anchors":true,"auto_return_expired":false,"expiry_grace_secs":5})",
       "missing field `forbidden_origins`"},
      {R"({"forbidden_origins":[]})", "missing field `accept_anchors`"},
      {R"({"accept_anchors":true,"forbidden_origins":null,"propagation_policy":"Never","auto_return_expired":false,"expiry_grace_secs":5})",
       "invalid type: null, expected a sequence"},
      {R"({"accept_anchors":true,"allowed_origins":["{0192D4E8-1234-7ABC-8DEF-0123456789AB}","urn:uuid:0192d4e8-1234-7abc-8def-0123456789ab"],"max_anchored_slices":-1,"forbidden_origins":[],"propagation_policy":"Never","auto_return_expired":false,"expiry_grace_secs":5})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"accept_anchors":true,"allowed_origins":["{0192D4E8-1234-7ABC-8DEF-0123456789AB}","urn:uuid:0192d4e8-1234-7abc-8def-0123456789ab"],"forbidden_origins":["0192d4e812347abc8def0123456789ab"],"propagation_policy":{"Full":{"require_owner_signature":true}},"auto_return_expired":false,"expiry_grace_secs":5,"operation_attestation":{"Selective":{"operation_types":[]}}})",
       R"(ok:{"accept_anchors":true,"max_anchored_slices":null,"max_anchor_depth":null,"allowed_origins":["0192d4e8-1234-7abc-8def-0123456789ab","0192d4e8-1234-7abc-8def-0123456789ab"],"forbidden_origins":["0192d4e8-1234-7abc-8def-0123456789ab"],"propagation_policy":{"Full":{"require_owner_signature":true}},"auto_return_expired":false,"expiry_grace_secs":5,"operation_attestation":{"Selective":{"operation_types":[]}}})"},
      {R"({"accept_anchors":true,"forbidden_origins":[],"propagation_policy":"Full","auto_return_expired":false,"expiry_grace_secs":5})",
       "invalid type: unit variant, expected struct variant"},
      {R"({"accept_anchors":true,"forbidden_origins":[],"propagation_policy":"never","auto_return_expired":false,"expiry_grace_secs":5})",
       "unknown variant `never`, expected one of `Never`, `SummaryOnly`, `Selective`, `Full`"},
      {R"({"accept_anchors":true,"forbidden_origins":[],"propagation_policy":{"Never":null},"auto_return_expired":false,"expiry_grace_secs":5,"operation_attestation":{"Selective":{}}})",
       "missing field `operation_types`"},
      {R"({"accept_anchors":true,"forbidden_origins":["nope"],"propagation_policy":"Never","auto_return_expired":false,"expiry_grace_secs":5})",
       "UUID parsing failed: invalid character: found `n` at 1"},
  });
}

TEST(WaypointConfigForm, DefaultDiffersFromReaderDefaults) {
  const WaypointConfig d = default_waypoint_config();
  EXPECT_EQ(d.max_anchored_slices, 100u);
  EXPECT_EQ(d.max_anchor_depth, 2u);
  EXPECT_TRUE(std::holds_alternative<PropagationPolicy::SummaryOnly>(d.propagation_policy.value));
  auto read = json::read_json_text<WaypointConfig>(kMinimalWaypoint);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->max_anchored_slices);
  // The read config has no 100-slice limit, so it differs from the default.
  EXPECT_NE(*read, d);
}

TEST(UsageSummaryForm, Cases) {
  // A complete WaypointSummary object without first_operation and last_operation, which read back
  // as null.
  const std::string ws = R"({"slice_id":"0192d4e8-1234-7abc-8def-0123456789ab","duration_nanos":1,"operation_count":2,"operation_types":["a"],"operations_hash":)" + kZeros32 + R"(,"was_relent":false,"max_relend_depth":0})";
  // custom is omitted from output when absent; when present it is written with sorted keys,
  // keeping the later of a repeated key, and -0 is written as -0.0. A hash given as a hex string
  // is refused.
  check_cases<UsageSummary>({
      {R"({"duration_nanos":1,"operation_count":2,"operation_types":[]})",
       R"(ok:{"duration_nanos":1,"operation_count":2,"operation_types":[],"waypoint_summary":null})"},
      {R"([1,2,[],null])",
       R"(ok:{"duration_nanos":1,"operation_count":2,"operation_types":[],"waypoint_summary":null})"},
      {R"([1,2,[]])", "invalid length 3, expected struct UsageSummary with 5 elements"},
      {R"({"duration_nanos":1,"operation_count":2,"operation_types":[],"custom":{"b":[1,{"z":1,"a":2.5}],"a":null,"b":-0}})",
       R"(ok:{"duration_nanos":1,"operation_count":2,"operation_types":[],"waypoint_summary":null,"custom":{"a":null,"b":-0.0}})"},
      {R"({"duration_nanos":1,"operation_count":2,"operation_types":[],"custom":[]})",
       "invalid type: sequence, expected a map"},
      {R"({"duration_nanos":1,"operation_count":2,"operation_types":[],"waypoint_summary":)" + ws + "}",
       R"(ok:{"duration_nanos":1,"operation_count":2,"operation_types":[],"waypoint_summary":{"slice_id":"0192d4e8-1234-7abc-8def-0123456789ab","duration_nanos":1,"operation_count":2,"operation_types":["a"],"first_operation":null,"last_operation":null,"operations_hash":)" +
           kZeros32 + R"(,"was_relent":false,"max_relend_depth":0}})"},
      {R"({"duration_nanos":1,"operation_count":2,"operation_types":[],"waypoint_summary":{"operations_hash":")" +
           std::string(64, 'a') + R"("}})",
       "invalid type: string \"" + std::string(64, 'a') + "\", expected an array of length 32"},
      {R"({"duration_nanos":1,"operation_types":[]})", "missing field `operation_count`"},
  });
}

// The text writer follows the field table and puts custom last; the value writer orders keys
// alphabetically and puts custom first.
TEST(UsageSummaryForm, KeyOrderOfBothWriters) {
  UsageSummary u;
  u.custom["k"] = 1;
  EXPECT_EQ(json::write_json_text(u),
            R"({"duration_nanos":0,"operation_count":0,"operation_types":[],"waypoint_summary":null,"custom":{"k":1}})");
  EXPECT_EQ(json::dump(json::write_json_value(u)),
            R"({"custom":{"k":1},"duration_nanos":0,"operation_count":0,"operation_types":[],"waypoint_summary":null})");
}

TEST(AttestationForm, Cases) {
  // A string signature reads as its bytes, and nanoseconds of a second or more carry into the
  // seconds. The array form takes at most three elements. Unknown keys are dropped at the
  // Attestation level but refused inside the timestamp. A time one nanosecond past the signed
  // 64-bit limit overflows, while 999,999,999 ns at the limit reads unchanged.
  check_cases<Attestation>({
      {R"({"agent":"a","signature":"abc","timestamp":{"secs_since_epoch":1,"nanos_since_epoch":1500000000}})",
       R"(ok:{"agent":"a","signature":[97,98,99],"timestamp":{"secs_since_epoch":2,"nanos_since_epoch":500000000}})"},
      {R"(["a",[1,2],[3,4],"extra"])", "trailing characters",
       "invalid length 4, expected fewer elements in array"},
      {R"({"agent":"a","signature":[1],"timestamp":[3,4],"x":1})",
       R"(ok:{"agent":"a","signature":[1],"timestamp":{"secs_since_epoch":3,"nanos_since_epoch":4}})"},
      {R"({"agent":"a","signature":[1],"timestamp":{"secs_since_epoch":3,"nanos_since_epoch":4,"x":1}})",
       "unknown field `x`, expected `secs_since_epoch` or `nanos_since_epoch`"},
      {R"({"agent":"a","signature":[1],"timestamp":{"nanos_since_epoch":4}})",
       "missing field `secs_since_epoch`"},
      {R"({"agent":"a","signature":[1],"timestamp":{"secs_since_epoch":9223372036854775807,"nanos_since_epoch":1000000000}})",
       "overflow deserializing SystemTime epoch offset"},
      {R"({"agent":"a","signature":[1],"timestamp":{"secs_since_epoch":9223372036854775807,"nanos_since_epoch":999999999}})",
       R"(ok:{"agent":"a","signature":[1],"timestamp":{"secs_since_epoch":9223372036854775807,"nanos_since_epoch":999999999}})"},
      {R"({"agent":"a","signature":5,"timestamp":[0,0]})", "invalid type: integer `5`, expected byte data"},
      {R"({"agent":"a","signature":[256],"timestamp":[0,0]})", "invalid value: integer `256`, expected u8"},
  });
}

// The value writer sorts keys at every level, so nanos_since_epoch comes before secs_since_epoch
// inside the timestamp.
TEST(AttestationForm, TimeKeysSortedOnValueSide) {
  Attestation a{"x", {}, SystemTime{1, 2}};
  EXPECT_EQ(json::dump(json::write_json_value(a)),
            R"({"agent":"x","signature":[],"timestamp":{"nanos_since_epoch":2,"secs_since_epoch":1}})");
}

}  // namespace
}  // namespace kelvarn::core
