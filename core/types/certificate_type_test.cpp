// Certificate type forms on both renderings, and its debug text.

#include "core/types/certificate_type.hpp"

#include <gtest/gtest.h>

#include "testing/support/record_forms.hpp"

namespace kelvarn::core {
namespace {

using kelvarn::testing::check_cases;
using CT = CertificateType;

// The tail of every unknown-variant error for CertificateType; it lists the names in
// Enum<CertificateType> order, so reordering that array changes this text.
const std::string kKinds =
    "one of `DigitalGame`, `GameItem`, `DigitalCollectible`, `SoftwareLicense`, `DigitalMedia`, "
    "`AcademicCredential`, `ProfessionalLicense`, `ArtworkProvenance`, `DataProvenance`, `Custom`";

// Each case gives an input and an expected outcome, where "ok:" is followed by the JSON written
// back. When a second expectation is given, the two renderings differ: the first, which carries
// line and column positions, is the text reader's.
TEST(CertificateTypeForm, Cases) {
  // Rules shown here: unknown fields are ignored, a missing optional field reads as null, and
  // variant names are case-sensitive. The text reader accepts the array form at exact length and
  // rejects duplicate fields, while the value reader rejects arrays and keeps the last duplicate.
  // A map with zero or two kind keys, or a null or array top level, is rejected. The u32 bound is
  // 4294967295, and a number such as 18446744073709551616 becomes a float and fails as a u64.
  check_cases<CT>({
      {R"({"DigitalGame":{"platform":"pc","game_id":"g1"}})",
       R"(ok:{"DigitalGame":{"platform":"pc","game_id":"g1","edition":null}})"},
      {R"({"DigitalGame":{"rarity":"x","platform":"pc","game_id":"g1","edition":"gold"}})",
       R"(ok:{"DigitalGame":{"platform":"pc","game_id":"g1","edition":"gold"}})"},
      {R"("DigitalGame")",
       "invalid type: unit variant, expected struct variant at line 1 column 13"},
      {R"("digitalgame")", "unknown variant `digitalgame`, expected " + kKinds},
      {R"({"DigitalGame":["pc","g1",null]})",
       R"(ok:{"DigitalGame":{"platform":"pc","game_id":"g1","edition":null}})",
       "invalid type: sequence, expected struct variant"},
      {R"({"DigitalGame":["pc","g1"]})",
       "invalid length 2, expected struct variant CertificateType::DigitalGame with 3 elements "
       "at line 1 column 26",
       "invalid type: sequence, expected struct variant"},
      {R"({"Custom":["t",1,2]})", "trailing characters",
       "invalid type: sequence, expected struct variant"},
      {R"({"DigitalGame":"pc"})",
       "invalid type: string \"pc\", expected struct variant CertificateType::DigitalGame",
       "invalid type: string \"pc\", expected struct variant"},
      {R"({"DigitalGame":null})",
       "invalid type: null, expected struct variant CertificateType::DigitalGame",
       "invalid type: null, expected struct variant"},
      {R"({"Custom":{"type_uri":"t","schema_version":2},"GameItem":{}})",
       "expected value at line 1 column 46", "invalid value: map, expected map with a single key"},
      {"{}", "expected value", "invalid value: map, expected map with a single key"},
      {"null", "expected value", "invalid type: null, expected string or map"},
      {"[]", "expected value", "invalid type: sequence, expected string or map"},
      {R"({"DigitalGame":{"platform":"pc","platform":"x","game_id":"g1"}})",
       "duplicate field `platform`",
       R"(ok:{"DigitalGame":{"platform":"x","game_id":"g1","edition":null}})"},
      {R"({"DigitalGame":{"platform":"pc"}})", "missing field `game_id`"},
      {R"({"DigitalGame":{"edition":null}})", "missing field `platform`"},
      {R"({"DigitalGame":{"platform":"pc","game_id":"g1","edition":5}})",
       "invalid type: integer `5`, expected a string"},
      // A wrong member is reported as met: text order, or sorted key order.
      {R"({"GameItem":{"item_type":6,"game_id":5,"item_id":"i","attributes":{}}})",
       "invalid type: integer `6`, expected a string",
       "invalid type: integer `5`, expected a string"},
      {R"({"GameItem":{"game_id":"g","item_type":"t","item_id":"i","attributes":{}}})",
       R"(ok:{"GameItem":{"game_id":"g","item_type":"t","item_id":"i","attributes":{}}})"},
      {R"({"GameItem":{"game_id":"g","item_type":"t","item_id":"i","attributes":{"b":"1","a":"2","b":"3"}}})",
       R"(ok:{"GameItem":{"game_id":"g","item_type":"t","item_id":"i","attributes":{"a":"2","b":"3"}}})"},
      {R"({"GameItem":{"game_id":"g","item_type":"t","item_id":"i","attributes":null}})",
       "invalid type: null, expected a map"},
      {R"({"GameItem":{"game_id":"g","item_type":"t","item_id":"i","attributes":{"level":3}}})",
       "invalid type: integer `3`, expected a string"},
      {R"({"GameItem":{"game_id":"g","item_type":"t","item_id":"i"}})",
       "missing field `attributes`"},
      {R"({"Custom":{"type_uri":"t","schema_version":4294967295}})",
       R"(ok:{"Custom":{"type_uri":"t","schema_version":4294967295}})"},
      {R"({"Custom":{"type_uri":"t","schema_version":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"Custom":{"type_uri":"t","schema_version":null}})", "invalid type: null, expected u32"},
      {R"({"SoftwareLicense":{"software_id":"s","license_type":"l","seats":-1,"expires":null}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"SoftwareLicense":["s","l",null,42]})",
       R"(ok:{"SoftwareLicense":{"software_id":"s","license_type":"l","seats":null,"expires":42}})",
       "invalid type: sequence, expected struct variant"},
      {R"({"AcademicCredential":{"institution":"i","credential_type":"c","field_of_study":"f","date_awarded":1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"AcademicCredential":{"institution":"i","credential_type":"c","field_of_study":"f","date_awarded":0}})",
       R"(ok:{"AcademicCredential":{"institution":"i","credential_type":"c","field_of_study":"f","date_awarded":0}})"},
      {R"({"DataProvenance":{"data_type":"d","source_id":"s","collected_at":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"DataProvenance":{"data_type":"d","source_id":"s","collected_at":18446744073709551616}})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"ArtworkProvenance":{"artist":"a","title":"t","medium":"m","year_created":"1889"}})",
       "invalid type: string \"1889\", expected u32"},
      {R"({"ProfessionalLicense":["a","l","n","j"]})",
       "invalid length 4, expected struct variant CertificateType::ProfessionalLicense with 5 "
       "elements",
       "invalid type: sequence, expected struct variant"},
  });
}

// Syntax errors can only come from parsing text, so only read_json_text is checked.
TEST(CertificateTypeForm, TextSyntaxFaults) {
  // Columns count the characters read before the fault: the 14-character input {"DigitalGame" ends
  // at column 14, and empty input reports column 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"DigitalGame")", "EOF while parsing an object at line 1 column 14"},
      {R"({"DigitalGame":)", "EOF while parsing a value at line 1 column 15"},
      {R"({"Custom":{"type_uri":"t","schema_version":2})",
       "EOF while parsing an object at line 1 column 45"},
      {R"({"Custom"1})", "expected `:` at line 1 column 10"},
      {R"({5:{}})", "key must be a string at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // Each input must fail, and its whole message, position included, must match exactly.
  for (const auto& [in, err] : cases) {
    auto r = json::read_json_text<CT>(in);
    // ASSERT stops the test at the first input that unexpectedly parses, so the error() call below
    // never runs on a success.
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message, err) << in;
  }
}

// Covers the unit-only Rarity enum and the MediaType enum with its one newtype variant, each
// nested as a field of a certificate kind.
TEST(CertificateTypeForm, RarityAndMediaKindCases) {
  // Builds a DigitalCollectible input with item_number at the u64 maximum and total_supply 0,
  // appending the rarity member's text; passing an empty string leaves rarity out.
  const auto collectible = [](const std::string& rarity) {
    return R"({"DigitalCollectible":{"collection_id":"c","item_number":18446744073709551615,"total_supply":0)" +
           rarity + "}}";
  };
  // Both a missing rarity and an explicit null read back as null.
  const std::string kNoRarity =
      R"(ok:{"DigitalCollectible":{"collection_id":"c","item_number":18446744073709551615,"total_supply":0,"rarity":null}})";
  // The bare string and the {"Rare":null} form both read back as the bare string "Rare".
  const std::string kRare =
      R"(ok:{"DigitalCollectible":{"collection_id":"c","item_number":18446744073709551615,"total_supply":0,"rarity":"Rare"}})";
  // Places the given media_type JSON between the other two DigitalMedia fields.
  const auto media = [](const std::string& kind) {
    return R"({"DigitalMedia":{"media_type":)" + kind + R"(,"content_id":"m1","format":"mp3"}})";
  };
  // The expected text-writer output for the same media_type, in Record field order.
  const auto media_ok = [](const std::string& kind) {
    return R"(ok:{"DigitalMedia":{"media_type":)" + kind + R"(,"content_id":"m1","format":"mp3"}})";
  };
  // Unit kinds accept a bare name or a one-key map holding null, and nothing else; Other needs a
  // map with a string; a lowercase or unknown name lists every valid name in declared order.
  check_cases<CT>({
      {collectible(""), kNoRarity},
      {collectible(R"(,"rarity":null)"), kNoRarity},
      {collectible(R"(,"rarity":"Rare")"), kRare},
      {collectible(R"(,"rarity":{"Rare":null})"), kRare},
      {collectible(R"(,"rarity":{"Rare":5})"), "invalid type: integer `5`, expected unit"},
      {collectible(R"(,"rarity":"rare")"),
       "unknown variant `rare`, expected one of `Common`, `Uncommon`, `Rare`, `Epic`, "
       "`Legendary`, `Unique`"},
      {collectible(R"(,"rarity":{})"), "expected value",
       "invalid value: map, expected map with a single key"},
      {collectible(R"(,"rarity":1)"), "expected value",
       "invalid type: integer `1`, expected string or map"},
      {media(R"("Book")"), media_ok(R"("Book")")},
      {media(R"({"Book":null})"), media_ok(R"("Book")")},
      {media(R"({"Podcast":[]})"), "invalid type: sequence, expected unit"},
      {media(R"({"Other":"image"})"), media_ok(R"({"Other":"image"})")},
      {media(R"("Other")"), "invalid type: unit variant, expected newtype variant"},
      {media(R"({"Other":5})"), "invalid type: integer `5`, expected a string"},
      {media(R"({"Other":null})"), "invalid type: null, expected a string"},
      {media("null"), "expected value", "invalid type: null, expected string or map"},
      {media(R"({"Book":null,"Music":null})"), "expected value",
       "invalid value: map, expected map with a single key"},
      {media(R"("Comic")"),
       "unknown variant `Comic`, expected one of `Book`, `Music`, `Video`, `Podcast`, `Other`"},
  });
}

// One value of every kind, every optional field set.
std::vector<CT> every_kind() {
  // Sets every optional field and pushes the numeric bounds: a u64-maximum Timestamp and a
  // u32-maximum schema_version. The attributes are given out of key order, so the check after a
  // read relies on map equality, not insertion order.
  return {
      {CT::DigitalGame{"pc", "g1", "gold"}},
      {CT::GameItem{"g1", "sword", "i1", {{"level", "3"}, {"colour", "red"}}}},
      {CT::DigitalCollectible{"c9", 7, 100, Rarity::Legendary}},
      {CT::SoftwareLicense{"s1", "site", 5, Timestamp{42}}},
      {CT::DigitalMedia{MediaType{MediaType::Other{"image"}}, "m1", "png"}},
      {CT::AcademicCredential{"Uni", "BSc", "CS", Timestamp{1}}},
      {CT::ProfessionalLicense{"Board", "medical", "n-1", "NL", Timestamp{9}}},
      {CT::ArtworkProvenance{"Vincent", "Irises", "oil", 1889}},
      {CT::DataProvenance{"sensor", "src", Timestamp{18446744073709551615ull}}},
      {CT::Custom{"urn:x", 4294967295u}},
  };
}

// Each value must come back equal through both paths: JSON text, and the in-memory JSON value.
TEST(CertificateTypeForm, EveryKindRoundTripsOnBothRenderings) {
  for (const auto& t : every_kind()) {
    const std::string text = json::write_json_text(t);
    // Reads back the text the text writer produced, so the writer's output must stay acceptable to
    // the reader.
    auto from_text = json::read_json_text<CT>(text);
    ASSERT_TRUE(from_text) << text << ": " << from_text.error().message;
    EXPECT_EQ(*from_text, t) << text;
    // Writes to a JSON value and reads it straight back, with no text between.
    auto from_value = json::read_json_value<CT>(json::write_json_value(t));
    ASSERT_TRUE(from_value) << text << ": " << from_value.error().message;
    EXPECT_EQ(*from_value, t) << text;
  }
}

// The text writer follows Record field order, while dumping a JSON value gives keys sorted
// alphabetically; map attributes are sorted in both.
TEST(CertificateTypeForm, KeyOrderOfBothWriters) {
  const CT credential{CT::AcademicCredential{"Uni", "BSc", "CS", Timestamp{1}}};
  EXPECT_EQ(
      json::write_json_text(credential),
      R"({"AcademicCredential":{"institution":"Uni","credential_type":"BSc","field_of_study":"CS","date_awarded":1}})");
  EXPECT_EQ(
      json::dump(json::write_json_value(credential)),
      R"({"AcademicCredential":{"credential_type":"BSc","date_awarded":1,"field_of_study":"CS","institution":"Uni"}})");

  const CT item{CT::GameItem{"g1", "sword", "i1", {{"level", "3"}, {"colour", "red"}}}};
  EXPECT_EQ(
      json::write_json_text(item),
      R"({"GameItem":{"game_id":"g1","item_type":"sword","item_id":"i1","attributes":{"colour":"red","level":"3"}}})");
  EXPECT_EQ(
      json::dump(json::write_json_value(item)),
      R"({"GameItem":{"attributes":{"colour":"red","level":"3"},"game_id":"g1","item_id":"i1","item_type":"sword"}})");

  // An absent optional is written as an explicit null, not left out.
  const CT game{CT::DigitalGame{"pc", "g1", std::nullopt}};
  EXPECT_EQ(json::dump(json::write_json_value(game)),
            R"({"DigitalGame":{"edition":null,"game_id":"g1","platform":"pc"}})");
}

// Pins the exact debug text of every kind: fields in declaration order, optionals as None or
// Some(...), timestamps as Timestamp(n), enum names bare, Other as Other("name") and maps in key
// order.
TEST(CertificateTypeDebugText, EveryKind) {
  // The GameItem case with keys "level", "colour" and "Z" shows that key order is byte order, so
  // the upper-case "Z" sorts first.
  const std::vector<std::pair<CT, std::string>> cases = {
      {{CT::DigitalGame{"pc", "g1", std::nullopt}},
       R"(DigitalGame { platform: "pc", game_id: "g1", edition: None })"},
      {{CT::DigitalGame{"pc", "g1", "gold"}},
       R"(DigitalGame { platform: "pc", game_id: "g1", edition: Some("gold") })"},
      {{CT::GameItem{"g1", "sword", "i1", {{"level", "3"}}}},
       R"(GameItem { game_id: "g1", item_type: "sword", item_id: "i1", attributes: {"level": "3"} })"},
      {{CT::GameItem{"g1", "sword", "i1", {{"level", "3"}, {"colour", "red"}, {"Z", ""}}}},
       R"(GameItem { game_id: "g1", item_type: "sword", item_id: "i1", attributes: {"Z": "", "colour": "red", "level": "3"} })"},
      {{CT::GameItem{"", "", "", {}}},
       R"(GameItem { game_id: "", item_type: "", item_id: "", attributes: {} })"},
      {{CT::DigitalCollectible{"c9", 7, std::nullopt, Rarity::Rare}},
       R"(DigitalCollectible { collection_id: "c9", item_number: Some(7), total_supply: None, rarity: Some(Rare) })"},
      {{CT::DigitalCollectible{"c", std::nullopt, 18446744073709551615ull, std::nullopt}},
       R"(DigitalCollectible { collection_id: "c", item_number: None, total_supply: Some(18446744073709551615), rarity: None })"},
      {{CT::SoftwareLicense{"s1", "site", 5, Timestamp{42}}},
       R"(SoftwareLicense { software_id: "s1", license_type: "site", seats: Some(5), expires: Some(Timestamp(42)) })"},
      {{CT::SoftwareLicense{"s1", "site", std::nullopt, std::nullopt}},
       R"(SoftwareLicense { software_id: "s1", license_type: "site", seats: None, expires: None })"},
      {{CT::DigitalMedia{MediaType{MediaType::Other{"image"}}, "m1", "mp3"}},
       R"(DigitalMedia { media_type: Other("image"), content_id: "m1", format: "mp3" })"},
      {{CT::DigitalMedia{MediaType{MediaType::Podcast{}}, "m1", "mp3"}},
       R"(DigitalMedia { media_type: Podcast, content_id: "m1", format: "mp3" })"},
      {{CT::AcademicCredential{"Uni", "BSc", "CS", Timestamp{0}}},
       R"(AcademicCredential { institution: "Uni", credential_type: "BSc", field_of_study: "CS", date_awarded: Timestamp(0) })"},
      {{CT::ProfessionalLicense{"Board", "medical", "n-1", "NL", std::nullopt}},
       R"(ProfessionalLicense { issuing_authority: "Board", license_type: "medical", license_number: "n-1", jurisdiction: "NL", expires: None })"},
      {{CT::ArtworkProvenance{"Vincent", "Irises", "oil", 1889}},
       R"(ArtworkProvenance { artist: "Vincent", title: "Irises", medium: "oil", year_created: Some(1889) })"},
      {{CT::DataProvenance{"sensor", "src", Timestamp{7}}},
       R"(DataProvenance { data_type: "sensor", source_id: "src", collected_at: Timestamp(7) })"},
      {{CT::Custom{"t", 2}}, R"(Custom { type_uri: "t", schema_version: 2 })"},
  };
  // Any difference, down to one space, changes the stored hash input, so the comparison is exact.
  for (const auto& [type, text] : cases) EXPECT_EQ(fmt_certificate_type(type), text);
}

// The text enters a hash: reading the same kind from either rendering, with
// attributes in any order, gives the same bytes.
TEST(CertificateTypeDebugText, IndependentOfInputOrder) {
  // Both the fields and the attribute keys are out of declaration and key order.
  const std::string input =
      R"({"GameItem":{"attributes":{"z":"1","a":"2","m":"3"},"item_id":"i","game_id":"g","item_type":"t"}})";
  const std::string want =
      R"(GameItem { game_id: "g", item_type: "t", item_id: "i", attributes: {"a": "2", "m": "3", "z": "1"} })";
  // First path: straight from text.
  auto from_text = json::read_json_text<CT>(input);
  ASSERT_TRUE(from_text);
  EXPECT_EQ(fmt_certificate_type(*from_text), want);
  json::ReadError err;
  // Second path: parse the text into a JSON value, then read the certificate type from that value.
  auto parsed = json::parse_json(input, err);
  ASSERT_TRUE(parsed);
  auto from_value = json::read_json_value<CT>(*parsed);
  ASSERT_TRUE(from_value);
  // The same bytes must come out of both paths, for the same input.
  EXPECT_EQ(fmt_certificate_type(*from_value), want);
}

// Escaping of quoted strings; the character data is Unicode 15.0 (ICU 72).
TEST(CertificateTypeDebugText, Escaping) {
  // Each string is placed as a type_uri, so only the quoted part of the output varies between
  // cases.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"say \"hi\"\\ok\n", R"("say \"hi\"\\ok\n")"},
      {"\t\r", R"("\t\r")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x07", R"("\u{7}")"},
      {"\x1b", R"("\u{1b}")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},    // NEL, Cc
      {"it's a b", R"("it's a b")"},  // apostrophe and space as themselves
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      // Grapheme_Extend from U+0300 up, whatever the category.
      {"e\u0301", R"("e\u{301}")"},
      {"\u0300", R"("\u{300}")"},
      {"\u09be", R"("\u{9be}")"},  // Mc with Grapheme_Extend
      {"\u0903", "\"\u0903\""},    // Mc without it: printable
      {"\ufe0f", R"("\u{fe0f}")"},
      {"\U000E0020", R"("\u{e0020}")"},
      // Not printable: Zs (but space), Zl, Zp, Cf, Co, Cn.
      {"\u00a0", R"("\u{a0}")"},
      {"\u3000", R"("\u{3000}")"},
      {"\u2028\u2029", R"("\u{2028}\u{2029}")"},
      {"\u00ad\ufeff\u200d", R"("\u{ad}\u{feff}\u{200d}")"},
      {"\ue000\U000F0000", R"("\u{e000}\u{f0000}")"},
      {"\u0378\U0010FFFF", R"("\u{378}\u{10ffff}")"},
      // Pins the Unicode version: U+1F6DC and U+2B739 are new in 15.0,
      // U+2FFC is unassigned until 15.1.
      {"\U0001F6DC\U0002B739", "\"\U0001F6DC\U0002B739\""},
      {"\u2ffc", R"("\u{2ffc}")"},
      // Bytes that are not UTF-8 (no reader produces them) show as U+FFFD.
      {"a\xff"
       "b\xc3",
       "\"a\ufffd"
       "b\ufffd\""},
  };
  // Wrapping each input in Custom with schema_version 0 keeps the surrounding text fixed.
  for (const auto& [in, quoted] : cases) {
    EXPECT_EQ(fmt_certificate_type(CT{CT::Custom{in, 0}}),
              "Custom { type_uri: " + quoted + ", schema_version: 0 }")
        << in;
  }
  // Map keys and values are escaped by the same rules as plain fields.
  EXPECT_EQ(
      fmt_certificate_type(CT{CT::GameItem{"g", "t", "i", {{"k\"", "v\n\u0301"}}}}),
      R"(GameItem { game_id: "g", item_type: "t", item_id: "i", attributes: {"k\"": "v\n\u{301}"} })");
  // The name inside Other(...) is quoted and escaped too.
  EXPECT_EQ(fmt_certificate_type(CT{CT::DigitalMedia{MediaType{MediaType::Other{"a\"b"}}, "", ""}}),
            R"(DigitalMedia { media_type: Other("a\"b"), content_id: "", format: "" })");
}

}  // namespace
}  // namespace kelvarn::core
