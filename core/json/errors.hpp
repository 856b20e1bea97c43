#pragma once
// Reader error texts shared by every record form, and the number forms they show.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelvarn::core::json {

// The kind of a JSON value, as a reader sees it before reading it.
enum class JsonKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// A JSON number, with its kind kept apart: a non-negative integer that fits in
// 64 bits is unsigned, a negative one that fits is signed, anything else
// (fraction, exponent, out of range, "-0") is floating point.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  static Number from_u64(std::uint64_t v) { return {Kind::U64, v, 0, 0}; }
  static Number from_i64(std::int64_t v) {
    return v >= 0 ? from_u64(static_cast<std::uint64_t>(v)) : Number{Kind::I64, 0, v, 0};
  }
  static Number from_f64(double v) { return {Kind::F64, 0, 0, v}; }
  double as_f64() const;
};

// What a reader found where it expected something else.
struct Unexpected {
  enum class Kind : std::uint8_t {
    Null, Bool, Unsigned, Signed, Float, Str, Seq, Map, UnitVariant
  };
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;

  static Unexpected null() { return {}; }
  static Unexpected boolean(bool v) { Unexpected x; x.kind = Kind::Bool; x.b = v; return x; }
  static Unexpected number(const Number& n);
  static Unexpected string(std::string_view v) {
    Unexpected x; x.kind = Kind::Str; x.s = v; return x;
  }
  static Unexpected seq() { Unexpected x; x.kind = Kind::Seq; return x; }
  static Unexpected map() { Unexpected x; x.kind = Kind::Map; return x; }
  static Unexpected unit_variant() { Unexpected x; x.kind = Kind::UnitVariant; return x; }

  // "null", "boolean `true`", "integer `-1`", "floating point `1.5`",
  // "string \"…\"", "sequence", "map", "unit variant".
  std::string describe() const;
};

// A failed read: the full message, position included for JSON text.
struct ReadError {
  std::string message;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

std::string msg_invalid_type(const Unexpected& found, std::string_view expected);
std::string msg_invalid_value(const Unexpected& found, std::string_view expected);
std::string msg_invalid_length(std::uint64_t len, std::string_view expected);
std::string msg_unknown_variant(std::string_view name, std::span<const std::string_view> names);
std::string msg_unknown_field(std::string_view name, std::span<const std::string_view> names);
std::string msg_missing_field(std::string_view name);
std::string msg_duplicate_field(std::string_view name);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// Shortest round-trip digits laid out in plain notation, ".0" added to whole
// numbers: 1e23 gives "100000000000000000000000.0", -0.0 gives "-0.0".
std::string format_float_plain(double v);

// The JSON text of a float: shortest round-trip form that reads back as a
// float with the same bits ("1.0", "1.5", "1e+23"); non-finite values as null.
void append_json_float(std::string& out, double v);

// A string escaped for error texts: backslash escapes for quotes,
// backslashes and control characters.
std::string debug_escape(std::string_view s);

}  // namespace kelvarn::core::json
