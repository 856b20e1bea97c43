// Anchor target form through both readers and both writers.

#include "core/types/anchor.hpp"

#include <gtest/gtest.h>

#include "testing/support/record_forms.hpp"
#include "testing/support/record_forms_extras.hpp"

namespace kelvarn::core {
namespace {

using kelvarn::testing::check_cases;
using kelvarn::testing::expect_round_trip;

// Each case gives an input and the result expected from the JSON text reader, and, when a third
// string is present, a different result expected from the value reader. Only the text reader's
// messages carry line and column positions.
TEST(AnchorTargetForm, Cases) {
  // This list of accepted names ends every unknown-variant message. Matching is case-sensitive, so
  // `bitcoin` is rejected even though `Bitcoin` is accepted.
  const std::string names =
      "expected one of `Bitcoin`, `Ethereum`, `Rfc3161Tsa`, `FederatedSpine`, `DataCommons`, "
      "`Other`";
  // A unit variant reads either as a bare string or as a one-key object holding null. Unknown
  // members inside a struct variant are skipped. A duplicate field fails in the text reader, but
  // the value reader keeps the last value.
  check_cases<AnchorTarget>({
      {R"("Ethereum")", R"(ok:"Ethereum")"},
      {R"({"Ethereum":null})", R"(ok:"Ethereum")"},
      {R"({"Bitcoin":1})", "invalid type: integer `1`, expected unit"},
      {R"("bitcoin")", "unknown variant `bitcoin`, " + names},
      {R"({"Tsa":{"tsa_url":"u"}})", "unknown variant `Tsa`, " + names},
      {R"("Rfc3161Tsa")", "invalid type: unit variant, expected struct variant"},
      {R"({"Other":{"x":[1],"name":"n","y":{}}})", R"(ok:{"Other":{"name":"n"}})"},
      {R"({"Other":{"name":""}})", R"(ok:{"Other":{"name":""}})"},
      // The inner array form is taken from JSON text only.
      {R"({"Other":["n"]})", R"(ok:{"Other":{"name":"n"}})",
       "invalid type: sequence, expected struct variant"},
      {R"({"Rfc3161Tsa":[]})",
       "invalid length 0, expected struct variant AnchorTarget::Rfc3161Tsa with 1 element at line "
       "1 column 16",
       "invalid type: sequence, expected struct variant"},
      {R"({"FederatedSpine":["a","b"]})", "trailing characters at line 1 column 24",
       "invalid type: sequence, expected struct variant"},
      {R"({"Other":null})", "invalid type: null, expected struct variant AnchorTarget::Other",
       "invalid type: null, expected struct variant"},
      {R"({"DataCommons":{"commons_id":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"DataCommons":{}})", "missing field `commons_id`"},
      {R"({"DataCommons":{"commons_id":"a","commons_id":"b"}})",
       "duplicate field `commons_id` at line 1 column 46",
       R"(ok:{"DataCommons":{"commons_id":"b"}})"},
      // Not a one-key object or a string.
      {"{}", "expected value at line 1 column 3",
       "invalid value: map, expected map with a single key"},
      {R"({"Bitcoin":null,"Ethereum":null})", "expected value at line 1 column 16",
       "invalid value: map, expected map with a single key"},
      {"null", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
      {"[]", "expected value at line 1 column 1", "invalid type: sequence, expected string or map"},
  });
}

// Unit variants are written as bare strings and struct variants as one-key objects. The quote
// inside a commons id must come out escaped on both writers.
TEST(AnchorTargetForm, WritersAndRoundTrip) {
  const std::vector<std::pair<AnchorTarget, std::string>> targets = {
      {{AnchorTarget::Bitcoin{}}, R"("Bitcoin")"},
      {{AnchorTarget::Ethereum{}}, R"("Ethereum")"},
      {{AnchorTarget::Rfc3161Tsa{"https://tsa"}}, R"({"Rfc3161Tsa":{"tsa_url":"https://tsa"}})"},
      {{AnchorTarget::FederatedSpine{"peer"}}, R"({"FederatedSpine":{"peer_id":"peer"}})"},
      {{AnchorTarget::DataCommons{"c\"1"}}, R"({"DataCommons":{"commons_id":"c\"1"}})"},
      {{AnchorTarget::Other{""}}, R"({"Other":{"name":""}})"},
  };
  for (const auto& [t, written] : targets) {
    EXPECT_EQ(json::write_json_text(t), written);
    // The dumped value tree matches the direct text only because each struct variant here has a
    // single field, so sorting its members by key changes nothing.
    EXPECT_EQ(json::dump(json::write_json_value(t)), written);
    // The target must also read back equal to itself.
    expect_round_trip(t);
  }

  // Appended after text already in the buffer, as a reply's later member.
  std::string out = R"({"verified":true,"anchor_target":)";
  // The record is added to the end of out, and the text already in the buffer is left in place.
  json::append_record_text(out, targets[2].first);
  // Closes the outer object that the buffer opened.
  out += "}";
  EXPECT_EQ(out, R"({"verified":true,"anchor_target":{"Rfc3161Tsa":{"tsa_url":"https://tsa"}}})");
}

}  // namespace
}  // namespace kelvarn::core
