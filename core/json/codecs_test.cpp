// The shared value kinds and the JSON text reader itself: hashes in both
// forms, UUIDs, byte strings, numbers, found-value descriptions, malformed
// text and nesting, and the estimate of what a parsed value takes.

#include "core/json/codecs.hpp"
#include "core/json/source.hpp"

#include <gtest/gtest.h>

#include "testing/support/record_forms.hpp"

namespace kelvarn::core::json {
namespace {

using testing::check_cases;

// n copies of `value` as a JSON array, for example seq(3) = "[1,1,1]" and seq(0) = "[]". With
// substr(1), a faulty first element is placed in front of 31 good ones.
std::string seq(int n, int value = 1) {
  std::string out = "[";
  for (int k = 0; k < n; ++k) out += (k ? "," : "") + std::to_string(value);
  return out + "]";
}

// The same 32 bytes in hex and array form; every accepted hex spelling is expected to read as
// kArr32.
const std::string kHex64 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kArr32 =
    "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31]";

TEST(HashForms, HashFormCases) {
  std::string upper = kHex64;
  // Upper-case digits are accepted, but an upper-case "0X" prefix is not: it is counted as part of
  // 66 characters.
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // Only the last two digits are invalid, so the error names byte 31.
  std::string bad_last = kHex64.substr(0, 62) + "zz";
  check_cases<Hash32>(
      {
          {"\"" + kHex64 + "\"", "ok:" + kArr32},
          {"\"0x" + kHex64 + "\"", "ok:" + kArr32},
          {"\"" + upper + "\"", "ok:" + kArr32},
          {kArr32, "ok:" + kArr32},
          {"\"0X" + kHex64 + "\"", "expected 64 hex chars, got 66"},
          {"\"\"", "expected 64 hex chars, got 0"},
          {"\"0x\"", "expected 64 hex chars, got 0"},
          {"\"" + kHex64.substr(1) + "\"", "expected 64 hex chars, got 63"},
          {"\"zz" + kHex64.substr(2) + "\"", "invalid hex at byte 0: invalid digit found in string"},
          {"\"" + bad_last + "\"", "invalid hex at byte 31: invalid digit found in string"},
          {"\"+1" + kHex64.substr(2) + "\"", "invalid hex at byte 0: invalid digit found in string"},
          {"\"é" + kHex64.substr(2) + "\"", "invalid hex at byte 0: invalid digit found in string"},
          {seq(31), "invalid length 31, expected 32 bytes"},
          {seq(33), "trailing characters", "invalid length 33, expected fewer elements in array"},
          // Three-digit bytes, white space, and forms that only the reading
          // element by element takes or refuses.
          {testing::counting_array(32, 224), "ok:" + testing::counting_array(32, 224)},
          {"[ 0 ,1," + kArr32.substr(5, kArr32.size() - 6) + " ]", "ok:" + kArr32},
          {"[00," + seq(31).substr(1), "expected `,` or `]`", "parse:expected `,` or `]`"},
          {"[1e0," + seq(31).substr(1), "invalid type: floating point `1.0`, expected u8"},
          {"[1000," + seq(31).substr(1), "invalid value: integer `1000`, expected u8"},
          {seq(32).substr(0, seq(32).size() - 1) + ",]", "trailing comma", "parse:trailing comma"},
          {"[256," + seq(31).substr(1), "invalid value: integer `256`, expected u8"},
          {"[-1," + seq(31).substr(1), "invalid value: integer `-1`, expected u8"},
          {"[1.5," + seq(31).substr(1), "invalid type: floating point `1.5`, expected u8"},
          {"null", "invalid type: null, expected a 32-byte array or 64-character hex string"},
          {"{}", "invalid type: map, expected a 32-byte array or 64-character hex string"},
      },
      hash_form);
}

// The plain form refuses the hex string that the hash form accepts, and its length message ends in
// kPlainHashExpecting.
TEST(HashForms, PlainArrayCases) {
  check_cases<Hash32>(
      {
          {kArr32, "ok:" + kArr32},
          {seq(31), "invalid length 31, expected an array of length 32"},
          {seq(33), "trailing characters", "invalid length 33, expected fewer elements in array"},
          {"\"" + kHex64 + "\"",
           "invalid type: string \"" + kHex64 + "\", expected an array of length 32"},
          {"null", "invalid type: null, expected an array of length 32"},
      },
      plain_hash);
}

// Every accepted spelling (upper case, no hyphens, braces, "urn:uuid:") writes back as the
// lower-case hyphenated text.
TEST(SharedKinds, UuidCases) {
  const std::string lower = "\"0192d4e8-1234-7abc-8def-0123456789ab\"";
  check_cases<Uuid>({
      {lower, "ok:" + lower},
      {"\"0192D4E8-1234-7ABC-8DEF-0123456789AB\"", "ok:" + lower},
      {"\"0192d4e812347abc8def0123456789ab\"", "ok:" + lower},
      {"\"{0192d4e8-1234-7abc-8def-0123456789ab}\"", "ok:" + lower},
      {"\"urn:uuid:0192d4e8-1234-7abc-8def-0123456789ab\"", "ok:" + lower},
      {"\"0192d4e8-1234-7abc-8def\"", "UUID parsing failed: invalid group count: expected 5, found 4"},
      {"7", "invalid type: integer `7`, expected a formatted UUID string"},
  });
}

// `bytes_or_string` takes a string's bytes, while SharedBytes reads only arrays, so the same "abc"
// fails there.
TEST(SharedKinds, ByteStrings) {
  check_cases<Bytes>({{"\"abc\"", "ok:[97,98,99]"},
                      {"[]", "ok:[]"},
                      {"{}", "invalid type: map, expected byte data"}},
                     bytes_or_string);
  check_cases<SharedBytes>({{"[1,255]", "ok:[1,255]"},
                            {"[0,9,10,99,100,255]", "ok:[0,9,10,99,100,255]"},
                            {"\"abc\"", "invalid type: string \"abc\", expected a sequence"},
                            {"[300]", "invalid value: integer `300`, expected u8"}});
}

// 2^64 and anything below -2^63 do not fit an integer and are parsed as floats, so they fail as
// floating point. -0 is a float too. -2^63 fits as an integer and fails only on its value.
TEST(SharedKinds, NumberKindsStayApart) {
  check_cases<std::uint64_t>({
      {"18446744073709551615", "ok:18446744073709551615"},
      {"18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"1e2", "invalid type: floating point `100.0`, expected u64"},
      {"-0", "invalid type: floating point `-0.0`, expected u64"},
      {"-9223372036854775809",
       "invalid type: floating point `-9223372036854776000.0`, expected u64"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64"},
      {"true", "invalid type: boolean `true`, expected u64"},
      {"\"a\\\"b\\n\"", "invalid type: string \"a\\\"b\\n\", expected u64"},
      {"[]", "invalid type: sequence, expected u64"},
  });
  check_cases<std::uint16_t>({{"65536", "invalid value: integer `65536`, expected u16"}});
  // A double accepts an integer literal, while 1e400 overflows and already fails while parsing.
  check_cases<double>({{"1", "ok:1.0"},
                       {"-0", "ok:-0.0"},
                       {"1e23", "ok:1e+23"},
                       {"0.1", "ok:0.1"},
                       {"1e400", "number out of range", "parse:number out of range"},
                       {"null", "invalid type: null, expected f64"}});
  check_cases<bool>({{"1", "invalid type: integer `1`, expected a boolean"}});
  check_cases<std::string>({{"null", "invalid type: null, expected a string"}});
  check_cases<std::vector<std::string>>({{"{}", "invalid type: map, expected a sequence"}});
}

// Floats are written without an exponent and always with a fractional part, so 1e23 becomes 24
// digits followed by ".0".
TEST(NumberText, PlainNotationOfFoundFloats) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},       {1.5, "1.5"},          {-0.0, "-0.0"},
      {1e23, "100000000000000000000000.0"},      {1e-7, "0.0000001"},
      {18446744073709551616.0, "18446744073709552000.0"},
      {0.1, "0.1"},       {123.456, "123.456"},  {-2.5e-3, "-0.0025"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(format_float_plain(v), want) << want;
}

// The column is that of the offending character: in "[1 2]" the stray 2 stands at column 4.
TEST(JsonText, MalformedInputIsRefusedWithItsPosition) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"[\n  nul]", "expected ident at line 2 column 3"},
      {"01", "trailing characters at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
  };
  for (const auto& [input, want] : cases) {
    ReadError err;
    EXPECT_FALSE(parse_json(input, err)) << input;
    EXPECT_EQ(err.message, want) << input;
  }
  ReadError err;
  // The key "k" appears twice and the later value wins, so the dump shows only the array.
  auto v = parse_json("{\"k\":\"\\u00e9\\ud83d\\ude00\",\"k\":[1,-1,-0,1.5]}", err);
  ASSERT_TRUE(v) << err.message;
  EXPECT_EQ(dump(*v), "{\"k\":[1,-1,-0.0,1.5]}");
  // A plain 1 stays an unsigned integer, while -0 becomes a float and is written back as -0.0.
  EXPECT_TRUE((*v)["k"][0].is_number_unsigned());
  EXPECT_TRUE((*v)["k"][2].is_number_float());
  auto s = parse_json("\"\\u00e9\\ud83d\\ude00\"", err);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonText, NestingIsBoundedOnBothReaders) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  ReadError err;
  // Depth 127 parses and 128 fails, so the limit lies between them.
  EXPECT_TRUE(parse_json(nested(127), err)) << err.message;
  EXPECT_FALSE(parse_json(nested(128), err));
  EXPECT_EQ(testing::strip_position(err.message), "recursion limit exceeded");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parse_json(nested(1'000'000), err));
  // Record readers skipping unknown keys are bounded too.
  auto deep_record = "{\"x\":" + nested(200) + "}";
  // An array nested 200 deep inside a record's value trips the same limit while the record reader
  // skips it.
  auto r = read_json_text<SortedMap<nlohmann::json>>(deep_record);
  ASSERT_FALSE(r);
  EXPECT_EQ(testing::strip_position(r.error().message), "recursion limit exceeded");
}

TEST(JsonText, WriterEscapesAndFloats) {
  nlohmann::json v = {{"s", "q\"b\\c\n\x01\x7f\xC3\xA9"}, {"f", 100.0}, {"g", 1e-7}, {"n", -3}};
  EXPECT_EQ(dump(v), "{\"f\":100.0,\"g\":1e-07,\"n\":-3,\"s\":\"q\\\"b\\\\c\\n\\u0001\x7f\xC3\xA9\"}");
  // Every float written reads back as the same float.
  for (double d : {1e23, 1e-7, 0.1, 5e-324, 1.7976931348623157e308, -0.0, 123456789.0}) {
    ReadError err;
    auto back = parse_json(dump(nlohmann::json(d)), err);
    ASSERT_TRUE(back && back->is_number_float()) << d;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->get<double>()), std::bit_cast<std::uint64_t>(d));
  }
}

// The characters that a parsed value holds apart, in every string and key
// longer than what std::string keeps inline, with their end.
std::size_t held_characters(const nlohmann::json& v) {
  // A string longer than 15 characters counts its length plus its terminator: 16 characters give
  // 17, 15 give 0.
  const auto held = [](std::size_t n) { return n > 15 ? n + 1 : 0; };
  if (v.is_string()) return held(v.get_ref<const std::string&>().size());
  std::size_t n = 0;
  if (v.is_object()) {
    for (const auto& [key, member] : v.items()) n += held(key.size()) + held_characters(member);
  } else if (v.is_array()) {
    for (const auto& member : v) n += held_characters(member);
  }
  return n;
}

// The estimate of a parsed value's memory counts the characters its long
// strings and keys hold apart from the text, escaped or not.
TEST(JsonText, ParsedSizeEstimateCountsTheCharactersOfLongStrings) {
  // A 1 MiB string is used once as a value and once as a key. Each escape pair takes 8 characters
  // of text but only 3 bytes once parsed, so the escaped strings hold fewer characters than their
  // text.
  const std::string junk(std::size_t{1} << 20, 'j');
  std::string escaped;
  for (int k = 0; k < 1000; ++k) escaped += "\\u00e9\\n";
  const std::string cases[] = {
      R"({"jsonrpc":"2.0","method":"spine.get","params":{"junk":")" + junk + R"("},"id":1})",
      R"({")" + junk + R"(":1})",
      R"([")" + escaped + R"(",")" + escaped + R"("])",
      R"(["short","sixteen chars ok","exactly 15 char"])",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    ReadError err;
    const auto parsed = parse_json(text, err);
    ASSERT_TRUE(parsed) << err.message;
    const std::size_t held = held_characters(*parsed);
    // The estimate must cover at least the characters held apart from the text.
    EXPECT_GE(parsed_size_estimate(text), held);
    // No more than the text's own characters besides what the values take.
    EXPECT_LE(parsed_size_estimate(text), held + text.size() + 256);
  }
}

}  // namespace
}  // namespace kelvarn::core::json
