#include "core/types/certificate_type.hpp"

#include <charconv>
#include <type_traits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/json/record_impl.hpp"

namespace kelvarn::core {
namespace {

// Whether a code point is printable. Not printable are the general categories
// Cc, Cf, Cs, Co, Cn (unassigned), Zl, Zp and Zs, except U+0020 SPACE.
bool is_printable(UChar32 c) {
  if (c == 0x20) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:         // Cc
    case U_FORMAT_CHAR:          // Cf
    case U_SURROGATE:            // Cs
    case U_PRIVATE_USE_CHAR:     // Co
    case U_UNASSIGNED:           // Cn
    case U_LINE_SEPARATOR:       // Zl
    case U_PARAGRAPH_SEPARATOR:  // Zp
    case U_SPACE_SEPARATOR:      // Zs
      return false;
    default:
      return true;
  }
}

void put_hex_escape(std::string& out, UChar32 c) {
  char buf[8];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
  out += "\\u{";
  out.append(buf, end);
  out += '}';
}

// Writes `s` between double quotes. Character by character:
//   \  -> \\      "  -> \"      TAB -> \t    CR -> \r    LF -> \n    NUL -> \0
//   a code point >= U+0300 with the Grapheme_Extend property, and any code
//   point that is not printable (see is_printable), -> \u{X}, X its code point
//   in lower-case hexadecimal without leading zeros (U+0007 -> \u{7},
//   U+0301 -> \u{301}, U+00A0 -> \u{a0});
//   everything else (the apostrophe and printable non-ASCII included) -> itself, as UTF-8.
// Unicode data is ICU's; the package pins it (ICU 72: Unicode 15.0), and the
// Cn and Grapheme_Extend sets change with the Unicode version. A byte sequence
// that is not UTF-8 (readers never produce one) is shown as U+FFFD per
// ill-formed sequence, so the text stays well-formed.
void put_quoted(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto len = static_cast<std::int64_t>(s.size());
  std::int64_t i = 0;
  while (i < len) {
    const std::int64_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else if ((c >= 0x300 && u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) || !is_printable(c)) {
      put_hex_escape(out, c);
    } else {
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  out += '"';
}

void put_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void put(std::string& out, const std::string& v) {
  put_quoted(out, v);
}
void put(std::string& out, std::uint32_t v) {
  put_uint(out, v);
}
void put(std::string& out, std::uint64_t v) {
  put_uint(out, v);
}

void put(std::string& out, Timestamp t) {
  out += "Timestamp(";
  put_uint(out, t.value);
  out += ')';
}

void put(std::string& out, Rarity r) {
  out += json::variant_name(r);
}

void put(std::string& out, const MediaType& m) {
  out += json::variant_name(m);
  if (const auto* other = std::get_if<MediaType::Other>(&m.value)) {
    out += '(';
    put_quoted(out, other->name);
    out += ')';
  }
}

// {"k": "v", "k2": "v2"}; {} when empty.
void put(std::string& out, const json::SortedMap<std::string>& m) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) out += ", ";
    first = false;
    put_quoted(out, key);
    out += ": ";
    put_quoted(out, value);
  }
  out += '}';
}

template <class T>
void put(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  put(out, *v);
  out += ')';
}

}  // namespace

std::string fmt_certificate_type(const CertificateType& type) {
  std::string out;
  out += json::variant_name(type);
  out += " { ";
  std::visit(
      [&](const auto& alt) {
        using Alt = std::remove_cvref_t<decltype(alt)>;
        bool first = true;
        json::for_each_field<Alt>([&](auto, const auto& f) {
          if (!first) out += ", ";
          first = false;
          out += f.name;
          out += ": ";
          put(out, alt.*(f.member));
        });
      },
      type.value);
  out += " }";
  return out;
}

}  // namespace kelvarn::core

namespace kelvarn::core::json {

template struct ValueCodec<CertificateType>;
template struct ValueCodec<MediaType>;
template struct ValueCodec<Rarity>;

}  // namespace kelvarn::core::json
