// Reader and writer rules shared by every record, exercised on small records
// and on the shared value kinds, through both sources and both writers.

#include "core/json/record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "core/json/codecs.hpp"
#include "core/json/record_impl.hpp"

namespace kelvarn::core::json {
namespace {

// A required integer, an optional string that is written as null when absent, and a map marked
// defaulted so that input may leave it out.
struct Pair {
  std::uint64_t a = 0;
  std::optional<std::string> b;
  SortedMap<std::string> m;
};

struct Color {
  struct Red {};
  struct Mix {
    std::uint8_t level = 0;
  };
  // Named has its own ValueCodec that forwards to Pair, so as a newtype variant its content is a
  // Pair object.
  struct Named {
    Pair pair;
  };
  std::variant<Red, Mix, Named> value;
};

// A tagged variant whose fields sort before, around and after its tag. (No
// member initialisers: the variant must be default-constructible inside the
// enclosing struct.)
struct Figure {
  struct Box {
    // "zz" sorts after the tag "kind". The skip_if_none field "aa" sorts before it.
    std::uint64_t zz;
    std::optional<std::uint64_t> aa;
  };
  struct Dot {};
  struct Line {
    // Declared b then a, so the declared and sorted texts differ. Both names sort before "kind".
    std::uint64_t b;
    std::uint64_t a;
  };
  std::variant<Box, Dot, Line> value;
};

// A record declared out of byte order: capitals and '_' sort before lower
// case, a prefix before its extensions.
struct Unsorted {
  // The declared field names are zeta, alpha, Beta, _figures, ab, a, color and pair. In byte order
  // they become Beta, _figures, a, ab, alpha, color, pair and zeta.
  std::uint64_t zeta = 0;
  std::string alpha;
  std::optional<std::uint64_t> beta;
  std::vector<Figure> figures;
  SortedMap<std::uint64_t> ab;
  // The expected texts show this member's object keys sorted in both key orders ("c" before "q",
  // "b" before "z"), as nlohmann::json's default object map keeps them.
  nlohmann::json a;
  Color color;
  Pair pair;
};

}  // namespace

template <>
struct Record<Figure::Box> {
  static constexpr auto fields =
      std::tuple{field<&Figure::Box::zz>("zz"), field<&Figure::Box::aa>("aa").skip_if_none()};
};
template <>
struct Record<Figure::Dot> {
  // With no fields, Dot is written as its tag alone: {"kind":"Dot"}.
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<Figure::Line> {
  static constexpr auto fields =
      std::tuple{field<&Figure::Line::b>("b"), field<&Figure::Line::a>("a")};
};
template <>
struct Tagged<Figure> {
  static constexpr std::string_view name = "Figure";
  static constexpr std::string_view tag = "kind";
  // Listed in the same order as Figure's variant alternatives. The codec checks the table with
  // tagged_table_matches at compile time.
  static constexpr std::array<std::string_view, 3> variants = {"Box", "Dot", "Line"};
};

template <>
struct Record<Unsorted> {
  static constexpr std::string_view name = "Unsorted";
  static constexpr auto fields = std::tuple{
      field<&Unsorted::zeta>("zeta"),
      field<&Unsorted::alpha>("alpha"),
      field<&Unsorted::beta>("Beta").skip_if_none(),
      field<&Unsorted::figures>("_figures"),
      field<&Unsorted::ab>("ab").skip_if_empty(),
      field<&Unsorted::a>("a"),
      field<&Unsorted::color>("color"),
      field<&Unsorted::pair>("pair"),
  };
};

template <>
struct Record<Pair> {
  static constexpr std::string_view name = "Pair";
  static constexpr auto fields = std::tuple{
      field<&Pair::a>("a"),
      field<&Pair::b>("b"),
      field<&Pair::m>("m").defaulted(),
  };
};

template <>
struct Record<Color::Mix> {
  // Mix declares no name of its own. Its messages use the enumeration's name and the variant name
  // instead, as in "Color::Mix".
  static constexpr auto fields = std::tuple{field<&Color::Mix::level>("level")};
};

template <>
struct ValueCodec<Color::Named> {
  static bool read(Source& s, Color::Named& v) { return ValueCodec<Pair>::read(s, v.pair); }
  static void write(Writer& w, const Color::Named& v) { ValueCodec<Pair>::write(w, v.pair); }
};

template <>
struct Enum<Color> {
  static constexpr std::string_view name = "Color";
  // The kinds follow the alternatives in order: Red is a unit variant, Mix is a struct variant and
  // Named is a newtype variant.
  static constexpr std::array variants = {unit_variant("Red"), struct_variant("Mix"),
                                          newtype_variant("Named")};
};

// Variant tables that do not match their variant are refused at compile time
// (every enumeration's codec asserts enum_table_matches).
struct ShortTable {
  // Three alternatives but only two table entries.
  std::variant<Color::Red, Color::Mix, Color::Named> value;
};
template <>
struct Enum<ShortTable> {
  static constexpr std::string_view name = "ShortTable";
  static constexpr std::array variants = {unit_variant("Red"), struct_variant("Mix")};
};
struct WrongKinds {
  // The counts match, but each entry has the other alternative's kind.
  std::variant<Color::Red, Color::Mix> value;
};
template <>
struct Enum<WrongKinds> {
  static constexpr std::string_view name = "WrongKinds";
  static constexpr std::array variants = {struct_variant("Red"), unit_variant("Mix")};
};
// These checks run at compile time, so a mismatched table stops the build here rather than in a
// test.
static_assert(enum_table_matches<Color>());
static_assert(!enum_table_matches<ShortTable>());
static_assert(!enum_table_matches<WrongKinds>());

namespace {

// Reads `input` as T from JSON text and, after parsing it, from a JSON value.
template <class T, class C = Auto>
std::pair<std::string, std::string> read_both(std::string_view input, C codec = {}) {
  // Each success is rendered back to text with an "ok:" prefix, and each failure as its message. A
  // parse failure in the value path is prefixed "parse:", so the two paths can be compared row by
  // row.
  std::string text_result, value_result;
  auto t = read_json_text<T>(input, codec);
  text_result = t ? "ok:" + write_json_text(*t, codec) : t.error().message;
  ReadError perr;
  auto parsed = parse_json(input, perr);
  if (!parsed) {
    value_result = "parse:" + perr.message;
  } else {
    auto v = read_json_value<T>(*parsed, codec);
    value_result = v ? "ok:" + write_json_text(*v, codec) : v.error().message;
  }
  return {text_result, value_result};
}

struct Case {
  std::string input;
  std::string text;   // result from JSON text
  std::string value;  // result from a JSON value
};

TEST(RecordForm, PairCases) {
  // Text errors carry a line and column, and value errors do not. In text a repeated key fails,
  // while the parsed value keeps the last one ("a":2). Unknown keys such as "zz" are skipped. In
  // array form the defaulted trailing m may be left out, as in [7,null], but [7] fails. Both -0
  // and 2^64 arrive as floating point.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":"x"})", R"(ok:{"a":1,"b":"x","m":{}})", R"(ok:{"a":1,"b":"x","m":{}})"},
      {R"({"b":null,"zz":[1,{"q":2}],"a":3})", R"(ok:{"a":3,"b":null,"m":{}})",
       R"(ok:{"a":3,"b":null,"m":{}})"},
      {R"([7,null])", R"(ok:{"a":7,"b":null,"m":{}})", R"(ok:{"a":7,"b":null,"m":{}})"},
      {R"([7])", "invalid length 1, expected struct Pair with 3 elements at line 1 column 3",
       "invalid length 1, expected struct Pair with 3 elements"},
      {R"([7,null,{},1])", "trailing characters at line 1 column 12",
       "invalid length 4, expected fewer elements in array"},
      {R"([7,null,{},])", "trailing comma at line 1 column 12",
       "parse:trailing comma at line 1 column 12"},
      {R"({"b":"x"})", "missing field `a` at line 1 column 9", "missing field `a`"},
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 11", R"(ok:{"a":2,"b":null,"m":{}})"},
      {R"({"a":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 7",
       "invalid type: floating point `-0.0`, expected u64"},
      {R"({"a":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 8",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"a":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 7",
       "invalid value: integer `-1`, expected u64"},
      {R"({"a":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 25",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"a":"7"})", "invalid type: string \"7\", expected u64 at line 1 column 8",
       "invalid type: string \"7\", expected u64"},
      {R"({"a":1,"m":null})", "invalid type: null, expected a map at line 1 column 15",
       "invalid type: null, expected a map"},
      {R"({"a":1,"m":{"b":"1","a":"2","b":"3"}})", R"(ok:{"a":1,"b":null,"m":{"a":"2","b":"3"}})",
       R"(ok:{"a":1,"b":null,"m":{"a":"2","b":"3"}})"},
      {"true", "invalid type: boolean `true`, expected struct Pair at line 1 column 4",
       "invalid type: boolean `true`, expected struct Pair"},
  };
  for (const auto& c : cases) {
    // The input is streamed into each failure so a failing row can be identified.
    auto [t, v] = read_both<Pair>(c.input);
    EXPECT_EQ(t, c.text) << c.input;
    EXPECT_EQ(v, c.value) << c.input;
  }
}

TEST(RecordForm, EnumCases) {
  // The array form of Mix reads only from text. An extra key is caught in text after the first
  // content, at column 12, but in a JSON value before any content. 256 overflows u8.
  const std::vector<Case> cases = {
      {R"("Red")", R"(ok:"Red")", R"(ok:"Red")"},
      {R"({"Red":null})", R"(ok:"Red")", R"(ok:"Red")"},
      {R"({"Red":1})", "invalid type: integer `1`, expected unit at line 1 column 8",
       "invalid type: integer `1`, expected unit"},
      {R"({"Mix":{"level":3}})", R"(ok:{"Mix":{"level":3}})", R"(ok:{"Mix":{"level":3}})"},
      {R"({"Mix":[3]})", R"(ok:{"Mix":{"level":3}})",
       "invalid type: sequence, expected struct variant"},
      {R"({"Mix":[]})",
       "invalid length 0, expected struct variant Color::Mix with 1 element at line 1 column 9",
       "invalid type: sequence, expected struct variant"},
      {R"({"Mix":null})",
       "invalid type: null, expected struct variant Color::Mix at line 1 column 11",
       "invalid type: null, expected struct variant"},
      {R"({"Mix":{"level":256}})",
       "invalid value: integer `256`, expected u8 at line 1 column 19",
       "invalid value: integer `256`, expected u8"},
      {R"("Mix")", "invalid type: unit variant, expected struct variant at line 1 column 5",
       "invalid type: unit variant, expected struct variant"},
      {R"("Named")", "invalid type: unit variant, expected newtype variant at line 1 column 7",
       "invalid type: unit variant, expected newtype variant"},
      {R"("Blue")",
       "unknown variant `Blue`, expected one of `Red`, `Mix`, `Named` at line 1 column 6",
       "unknown variant `Blue`, expected one of `Red`, `Mix`, `Named`"},
      {R"({"Red":null,"Mix":{}})", "expected value at line 1 column 12",
       "invalid value: map, expected map with a single key"},
      {R"({})", "expected value at line 1 column 3",
       "invalid value: map, expected map with a single key"},
      {R"(5)", "expected value at line 1 column 1",
       "invalid type: integer `5`, expected string or map"},
      {R"({"Named":{"a":1}})", R"(ok:{"Named":{"a":1,"b":null,"m":{}}})",
       R"(ok:{"Named":{"a":1,"b":null,"m":{}}})"},
  };
  for (const auto& c : cases) {
    auto [t, v] = read_both<Color>(c.input);
    EXPECT_EQ(t, c.text) << c.input;
    EXPECT_EQ(v, c.value) << c.input;
  }
}

// Sorted text is appended after what the buffer holds (a response's
// envelope) and equals the dumped value rendering; the declaration-order text
// is unchanged by it.
void expect_sorted_text(const auto& v, std::string_view declared, std::string_view sorted) {
  // The 10-byte prefix {"result": stands for text already in the buffer. substr(10) removes it
  // before the comparison with the dumped value, whose keys come out sorted.
  EXPECT_EQ(write_json_text(v), declared);
  std::string out = R"({"result":)";
  append_record_text_sorted(out, v);
  EXPECT_EQ(out, R"({"result":)" + std::string(sorted));
  EXPECT_EQ(out.substr(10), dump(write_json_value(v)));
}

TEST(SortedText, TaggedVariantPlacesTheTagByName) {
  const struct {
    Figure figure;
    std::string_view declared;
    std::string_view sorted;
  } cases[] = {
      {{Figure::Box{3, 4}}, R"({"kind":"Box","zz":3,"aa":4})", R"({"aa":4,"kind":"Box","zz":3})"},
      {{Figure::Box{3, std::nullopt}}, R"({"kind":"Box","zz":3})", R"({"kind":"Box","zz":3})"},
      {{Figure::Dot{}}, R"({"kind":"Dot"})", R"({"kind":"Dot"})"},
      {{Figure::Line{1, 2}}, R"({"kind":"Line","b":1,"a":2})", R"({"a":2,"b":1,"kind":"Line"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    expect_sorted_text(c.figure, c.declared, c.sorted);
    // The sorted text reads back as the same variant.
    auto back = read_json_text<Figure>(c.sorted);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(write_json_text(*back), c.declared);
  }
}

TEST(SortedText, RecordsWriteFieldsByName) {
  Unsorted v;
  v.zeta = 1;
  v.alpha = "a\"b";
  v.beta = 2;
  v.figures = {{Figure::Line{5, 6}}, {Figure::Dot{}}};
  // Inserted y before x, yet the expected texts show x first in both orders.
  v.ab = {{"y", 1}, {"x", 2}};
  v.a = nlohmann::json::parse(R"({"q":[{"z":1,"b":2}],"c":null})");
  v.color = {Color::Mix{7}};
  v.pair = {9, "p", {{"k", "v"}}};
  expect_sorted_text(
      v,
      R"({"zeta":1,"alpha":"a\"b","Beta":2,"_figures":[{"kind":"Line","b":5,"a":6},{"kind":"Dot"}],)"
      R"("ab":{"x":2,"y":1},"a":{"c":null,"q":[{"b":2,"z":1}]},"color":{"Mix":{"level":7}},)"
      R"("pair":{"a":9,"b":"p","m":{"k":"v"}}})",
      R"({"Beta":2,"_figures":[{"a":6,"b":5,"kind":"Line"},{"kind":"Dot"}],"a":{"c":null,)"
      R"("q":[{"b":2,"z":1}]},"ab":{"x":2,"y":1},"alpha":"a\"b","color":{"Mix":{"level":7}},)"
      R"("pair":{"a":9,"b":"p","m":{"k":"v"}},"zeta":1})");

  // Fields left out, empty containers and a null optional.
  const Unsorted sparse;
  expect_sorted_text(
      sparse,
      R"({"zeta":0,"alpha":"","_figures":[],"a":null,"color":"Red","pair":{"a":0,"b":null,"m":{}}})",
      R"({"_figures":[],"a":null,"alpha":"","color":"Red","pair":{"a":0,"b":null,"m":{}},"zeta":0})");
}

// ------------------------------------------------------------ limited text

// A writer with a limit keeps the text while it is within the limit and only
// counts it past: written() is the whole text's length wherever the limit
// falls, the text is the unlimited writer's when it fits, and what it keeps
// between pieces never passes the limit by more than a byte.
TEST(LimitedText, KeepsWithinTheLimitAndCountsTheWholeText) {
  const std::vector<std::function<void(Writer&)>> pieces = {
      [](Writer& w) { w.begin_map(2); },
      [](Writer& w) { w.key("list"); },
      [](Writer& w) { w.begin_array(9); },
      [](Writer& w) { w.u64(7); },
      [](Writer& w) { w.i64(-3); },
      [](Writer& w) { w.f64(0.5); },
      [](Writer& w) { w.string("a\"b\n"); },
      [](Writer& w) { w.null(); },
      [](Writer& w) { w.boolean(true); },
      [](Writer& w) { w.byte_array(std::vector<std::uint8_t>{0, 255, 16}); },
      [](Writer& w) { w.value(nlohmann::json::parse(R"({"q":[1,{"z":null}]})")); },
      [](Writer& w) { w.begin_array(0); },
      [](Writer& w) { w.end_array(); },
      [](Writer& w) { w.end_array(); },
      [](Writer& w) { w.key("k\u0001"); },
      [](Writer& w) { w.begin_map(1); },
      [](Writer& w) { w.key("x"); },
      [](Writer& w) { w.string(std::string(40, 's')); },
      [](Writer& w) { w.end_map(); },
      [](Writer& w) { w.end_map(); },
  };
  std::string whole;
  std::vector<std::size_t> ends;  // the whole text's length after each piece
  {
    // The writer is scoped so that it is destroyed before whole is checked.
    TextWriter w(whole);
    for (const auto& piece : pieces) {
      piece(w);
      ends.push_back(whole.size());
    }
  }
  // whole must parse, and its length must equal the compact dump's length.
  ASSERT_EQ(nlohmann::json::parse(whole).dump().size(), whole.size());

  const std::string before = "[1,";  // text of the caller's, left alone
  // Every limit from 0 up to one past the whole length, so every cut point and the uncut case are
  // covered.
  for (std::size_t limit = 0; limit <= whole.size() + 1; ++limit) {
    SCOPED_TRACE(limit);
    std::string out = before;
    TextWriter w(out, KeyOrder::Declared, limit);
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      pieces[k](w);
      // Past the limit, a piece is let go as soon as it is written.
      ASSERT_LE(out.size() - before.size(), std::min(ends[k], limit + 1)) << k;
      // written() counts the full length so far, whatever the limit.
      ASSERT_EQ(w.written(), ends[k]) << k;
    }
    EXPECT_TRUE(out.starts_with(before));
    if (limit >= whole.size()) EXPECT_EQ(out, before + whole);
  }
}

// The record writers take the limit in both key orders: a long record's text
// is counted whole and kept within the limit.
TEST(LimitedText, RecordsInBothKeyOrders) {
  Unsorted v;
  v.alpha = "a\"b";
  v.a = nlohmann::json::parse(R"({"q":[{"z":1,"b":2}],"c":null})");
  // 500 Lines push the text past 10000 bytes, so the limits fall deep inside the nested array.
  v.figures.assign(500, Figure{Figure::Line{5, 6}});
  v.pair = {9, "p", {{"k", "v"}}};
  using Append = std::size_t (*)(std::string&, const Unsorted&, Auto, std::size_t);
  const struct {
    const char* order;
    Append append;
  } orders[] = {
      {"declared", &append_record_text<Unsorted, Auto>},
      {"sorted", &append_record_text_sorted<Unsorted, Auto>},
  };
  for (const auto& order : orders) {
    SCOPED_TRACE(order.order);
    std::string whole;
    const std::size_t n = order.append(whole, v, {}, kNoTextLimit);
    EXPECT_EQ(n, whole.size());
    ASSERT_GT(n, 10000u);
    // The limits are none, a short prefix, half, one byte short, exact and one byte over.
    for (const std::size_t limit : {std::size_t{0}, std::size_t{100}, n / 2, n - 1, n, n + 1}) {
      SCOPED_TRACE(limit);
      std::string out = "{";
      EXPECT_EQ(order.append(out, v, {}, limit), n);
      if (limit >= n) {
        EXPECT_EQ(out, "{" + whole);
      } else {
        // One byte for the "{" prefix, plus the limit, plus at most one byte past it.
        EXPECT_LE(out.size(), 1 + limit + 1);
      }
    }
  }
}

}  // namespace
}  // namespace kelvarn::core::json
