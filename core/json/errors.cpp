/*
 * Builds the error texts that readers report, and the two float renderings those texts and JSON
 * output use. Number and Unexpected hold a value that a reader found. describe turns an Unexpected
 * into a short phrase, and the msg_ functions place that phrase into "invalid type" and "invalid
 * value" messages. The unknown-variant and unknown-field texts list the allowed names through
 * one_of. format_float_plain gives the plain-notation digits shown in messages, append_json_float
 * gives the float form written into JSON text, and strings quoted in messages pass through
 * debug_escape.
 */
#include "core/json/errors.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace kelvarn::core::json {

double Number::as_f64() const {
  switch (kind) {
    case Kind::U64: return static_cast<double>(u);
    case Kind::I64: return static_cast<double>(i);
    case Kind::F64: return f;
  }
  // Reached only for a kind value outside the three enumerators, which falls back to the double
  // member.
  return f;
}

Unexpected Unexpected::number(const Number& n) {
  Unexpected x;
  switch (n.kind) {
    case Number::Kind::U64: x.kind = Kind::Unsigned; x.u = n.u; break;
    case Number::Kind::I64: x.kind = Kind::Signed; x.i = n.i; break;
    case Number::Kind::F64: x.kind = Kind::Float; x.f = n.f; break;
  }
  return x;
}

std::string debug_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  // Bytes are taken as unsigned char so that bytes from 0x80 upward fail the control test and pass
  // through unchanged, which keeps multi-byte UTF-8 intact.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string Unexpected::describe() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return b ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return fmt::format("integer `{}`", u);
    case Kind::Signed: return fmt::format("integer `{}`", i);
    case Kind::Float: return fmt::format("floating point `{}`", format_float_plain(f));
    case Kind::Str: return fmt::format("string \"{}\"", debug_escape(s));
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
    case Kind::UnitVariant: return "unit variant";
  }
  return "value";
}

std::string msg_invalid_type(const Unexpected& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found.describe(), expected);
}

std::string msg_invalid_value(const Unexpected& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found.describe(), expected);
}

std::string msg_invalid_length(std::uint64_t len, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", len, expected);
}

std::string one_of(std::span<const std::string_view> names) {
  // An empty span reaches the loop and yields just "one of ", so the msg_unknown_ callers handle
  // the empty case before calling this.
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out += ", ";
    out += fmt::format("`{}`", names[k]);
  }
  return out;
}

std::string msg_unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(names));
}

std::string msg_unknown_field(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
  return fmt::format("unknown field `{}`, expected {}", name, one_of(names));
}

std::string msg_missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::string msg_duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

std::string format_float_plain(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest digits and exponent, then laid out without an exponent.
  char buf[64];
  // Scientific format with no precision gives the shortest digits that round-trip, for example
  // 0.0015 gives "1.5e-03" and 1e23 gives "1e+23".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  // The exponent text after 'e' keeps its sign, which atoi accepts, so "+23" gives 23 and "-03"
  // gives -3.
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  // digits d0 d1 d2 ... with the point after d0, scaled by 10^exp.
  const int point = 1 + exp;  // position of the decimal point within digits
  // Values below 1 get leading zeros. For 0.0015 the digits are "15" and point is 1 + -3 = -2,
  // giving "0." then two zeros then "15", which is "0.0015".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

void append_json_float(std::string& out, double v) {
  // NaN and the infinities have no JSON form, so they are written as null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  // With no format given, to_chars picks the shorter of fixed and scientific form, so 1.0 gives
  // "1" and 1e23 gives "1e+23".
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  out += text;
  // ".0" is added only when the text has neither a point nor an exponent, so "1" becomes "1.0" and
  // reads back as a float rather than an integer.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace kelvarn::core::json
