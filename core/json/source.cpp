/*
 * Reads JSON through two sources with one pull interface: TextSource walks raw text by byte
 * position, and ValueSource walks an already-parsed nlohmann::json tree. Source::read_value builds
 * a tree from either source by peeking a kind and then calling the matching read or container
 * method. Containers are opened with begin_array or begin_object and stepped with next_element or
 * next_key until Next::End, which also closes them. Only the first failure is kept, and each
 * nesting level uses up budget or stack depth. parse_json, split_json_array and
 * parsed_size_estimate are the entry points over text.
 */
#include "core/json/source.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/text/ascii.hpp"
#include "core/values/hex.hpp"

namespace kelvarn::core::json {

// ---------------------------------------------------------------- JSON text

std::string TextSource::position_suffix(std::size_t upto) const {
  // Lines and columns are found by scanning from the start of the input on every call. The line is
  // 1-based, and the column is the number of bytes since the last newline before upto.
  std::size_t line = 1;
  std::size_t line_start = 0;
  // Clamped because fail_at_next passes pos_ + 1, which can be one past the end of the input.
  const std::size_t end = upto < in_.size() ? upto : in_.size();
  for (std::size_t k = 0; k < end; ++k) {
    if (in_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  std::size_t column = upto - line_start;
  return fmt::format(" at line {} column {}", line, column);
}

// Once an error is held, later failures return false without replacing it. pos_ is the 0-based
// offset, so this reports the column of the last consumed byte.
bool TextSource::fail(std::string message) {
  if (failed()) return false;
  return keep(message + position_suffix(pos_));
}

// Reports the offending byte at pos_ as a 1-based column. For example, in "[1,]" the ']' at offset
// 3 is reported at column 4.
bool TextSource::fail_at_next(std::string message) {
  if (failed()) return false;
  return keep(message + position_suffix(pos_ + 1));
}

// Only the four JSON whitespace bytes are skipped; any other byte stops the scan.
void TextSource::skip_ws() {
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++pos_;
  }
}

// budget_ holds the remaining depth and is decremented before the test, so the level that reaches
// zero fails. The pushed flag 1 means that no member has been read yet, so next_key and
// next_element do not require a comma before the first one. Each success must be balanced by
// leave.
bool TextSource::enter() {
  if (--budget_ <= 0) return fail("recursion limit exceeded");
  first_.push_back(1);
  return true;
}

// Runs when a container's closing byte is consumed, restoring one unit of budget and dropping that
// container's flag.
void TextSource::leave() {
  ++budget_;
  first_.pop_back();
}

// Classifies the value from its first non-space byte without consuming it. Whether a literal such
// as "nul" is complete is checked later by read_null or read_bool.
bool TextSource::peek(JsonKind& kind) {
  skip_ws();
  if (at_end()) return fail("EOF while parsing a value");
  switch (in_[pos_]) {
    case 'n': kind = JsonKind::Null; return true;
    case 't':
    case 'f': kind = JsonKind::Bool; return true;
    case '"': kind = JsonKind::String; return true;
    case '[': kind = JsonKind::Array; return true;
    case '{': kind = JsonKind::Object; return true;
    default:
      if (in_[pos_] == '-' || is_ascii_digit(in_[pos_])) {
        kind = JsonKind::Number;
        return true;
      }
      return fail_at_next("expected value");
  }
}

bool TextSource::read_null() {
  skip_ws();
  // substr clamps at the end of the input, so a short tail such as "nu" just fails the comparison.
  if (in_.substr(pos_, 4) == "null") {
    pos_ += 4;
    return true;
  }
  return fail_at_next("expected ident");
}

bool TextSource::read_bool(bool& v) {
  skip_ws();
  if (in_.substr(pos_, 4) == "true") {
    pos_ += 4;
    v = true;
    return true;
  }
  if (in_.substr(pos_, 5) == "false") {
    pos_ += 5;
    v = false;
    return true;
  }
  return fail_at_next("expected ident");
}

bool TextSource::read_number(Number& n) {
  skip_ws();
  return parse_number(n);
}

// A value with no fraction or exponent that fits stays an exact integer: U64 when non-negative,
// I64 when negative down to INT64_MIN. Every other value, such as "1.5", "-9223372036854775809" or
// "18446744073709551616", is converted by strtod to a double.
bool TextSource::parse_number(Number& n) {
  const std::size_t start = pos_;
  bool negative = false;
  if (pos_ < in_.size() && in_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (at_end()) return fail("EOF while parsing a value");
  auto is_digit = [&](std::size_t p) { return p < in_.size() && is_ascii_digit(in_[p]); };
  if (!is_digit(pos_)) return fail_at_next("invalid number");
  // Integer part: "0" or a digit run without a leading zero.
  std::uint64_t magnitude = 0;
  bool overflow = false;
  // A leading "0" takes only that one digit. With "012", this returns 0 and leaves "12" to the
  // caller, which then reports trailing characters or a missing comma.
  if (in_[pos_] == '0') {
    ++pos_;
  } else {
    while (is_digit(pos_)) {
      const std::uint64_t d = static_cast<std::uint64_t>(in_[pos_] - '0');
      // Detects that magnitude * 10 + d would pass UINT64_MAX before computing it. With magnitude
      // 1844674407370955161, the digit 5 still fits (…615), but the digit 6 sets overflow, because
      // (UINT64_MAX - 6) / 10 is 1844674407370955160.
      if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
      if (!overflow) magnitude = magnitude * 10 + d;
      ++pos_;
    }
  }
  bool is_float = false;
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    // A fraction needs at least one digit: "1." at the end of input reports EOF, and "1.x" reports
    // an invalid number.
    if (!is_digit(pos_)) return at_end() ? fail("EOF while parsing a value") : fail_at_next("invalid number");
    while (is_digit(pos_)) ++pos_;
    is_float = true;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    // The exponent sign is optional, but the exponent needs at least one digit, as in "1e+" versus
    // "1e+2".
    if (!is_digit(pos_)) return at_end() ? fail("EOF while parsing a value") : fail_at_next("invalid number");
    while (is_digit(pos_)) ++pos_;
    is_float = true;
  }
  if (!is_float && !overflow) {
    if (!negative) {
      n = Number::from_u64(magnitude);
      return true;
    }
    // Magnitudes up to 2^63 fit a negative int64. 2^63 itself cannot be negated as an int64, so
    // INT64_MIN is stored directly.
    if (magnitude != 0 && magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      n = Number{Number::Kind::I64, 0,
                 magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1
                     ? INT64_MIN
                     : -static_cast<std::int64_t>(magnitude),
                 0};
      return true;
    }
    if (magnitude == 0) {  // "-0" is a float
      n = Number::from_f64(-0.0);
      return true;
    }
  }
  // The span was already checked against the grammar above, so strtod reads all of it. Only a
  // result that overflows to infinity, such as "1e400", is rejected; an underflow stays finite.
  const std::string text(in_.substr(start, pos_ - start));
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (std::isinf(v)) return fail("number out of range");
  n = Number::from_f64(v);
  return true;
}

namespace {

// Encodes a code point as 1 to 4 bytes. For example, 0xE9 becomes C3 A9 and 0x1F600 becomes F0 9F
// 98 80. parse_escape only passes non-surrogate BMP values or combined pairs.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence starting at s[0] (lead byte >= 0x80), or 0.
std::size_t utf8_sequence(std::string_view s) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(0);
  std::size_t len;
  std::uint32_t cp = 0;
  // Lead bytes C0 and C1 could only start overlong two-byte forms, and bytes above F4 would exceed
  // U+10FFFF, so all of them return 0.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, directly encoded surrogates and values above
  // 0x10FFFF. For example, E0 80 80 decodes to 0, which is below 0x800, so it is rejected.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return len;
}

}  // namespace

bool TextSource::read_str(std::string_view& out) {
  skip_ws();
  if (at_end() || in_[pos_] != '"') return at_end() ? fail("EOF while parsing a value") : fail_at_next("expected value");
  return parse_string(out);
}

// Until the first backslash, out views the input directly. At the first escape, the plain prefix
// is copied into scratch_ and every later piece is appended there, so an escaped result stays
// valid only until the next parse_string. For example, "a\nb" builds scratch_ as "a", then a
// newline, then "b".
bool TextSource::parse_string(std::string_view& out) {
  ++pos_;  // opening quote
  const std::size_t start = pos_;
  bool escaped = false;
  scratch_.clear();
  while (true) {
    if (at_end()) return fail("EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      if (escaped) {
        out = scratch_;
      } else {
        out = in_.substr(start, pos_ - start);
      }
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if (!escaped) {
        scratch_.assign(in_.substr(start, pos_ - start));
        escaped = true;
      }
      ++pos_;
      if (!parse_escape(scratch_)) return false;
      continue;
    }
    // Raw bytes below 0x20 must be written as escapes inside a string.
    if (c < 0x20) return fail_at_next("control character (\\u0000-\\u001F) found while parsing a string");
    std::size_t len = 1;
    if (c >= 0x80) {
      // A multi-byte character is validated as a whole and then copied or skipped as one unit.
      len = utf8_sequence(in_.substr(pos_));
      if (len == 0) return fail_at_next("invalid unicode code point");
    }
    if (escaped) scratch_.append(in_.substr(pos_, len));
    pos_ += len;
  }
}

bool TextSource::parse_escape(std::string& buf) {
  if (at_end()) return fail("EOF while parsing a string");
  const char c = in_[pos_++];
  switch (c) {
    case '"': buf += '"'; return true;
    case '\\': buf += '\\'; return true;
    case '/': buf += '/'; return true;
    case 'b': buf += '\b'; return true;
    case 'f': buf += '\f'; return true;
    case 'n': buf += '\n'; return true;
    case 'r': buf += '\r'; return true;
    case 't': buf += '\t'; return true;
    case 'u': break;
    default: return fail("invalid escape");
  }
  auto read_hex4 = [&](std::uint32_t& v) {
    // When fewer than four bytes remain, pos_ is moved to the end so that the error reports the
    // end-of-input position.
    if (in_.size() - pos_ < 4) {
      pos_ = in_.size();
      return fail("EOF while parsing a string");
    }
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_digit_value(in_[pos_]);
      if (h < 0) return fail_at_next("invalid escape");
      v = (v << 4) | static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return true;
  };
  std::uint32_t cp = 0;
  if (!read_hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (in_.substr(pos_, 2) != "\\u") return fail("unexpected end of hex escape");
    pos_ += 2;
    std::uint32_t low = 0;
    if (!read_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(buf, cp);
  return true;
}

// Describes the next value for an error message. Scalars are consumed, but for arrays and objects
// only the opening byte is classified and nothing is consumed.
bool TextSource::unexpected(Unexpected& u) {
  JsonKind k;
  if (!peek(k)) return false;
  switch (k) {
    case JsonKind::Null: u = Unexpected::null(); return read_null();
    case JsonKind::Bool: {
      bool b;
      if (!read_bool(b)) return false;
      u = Unexpected::boolean(b);
      return true;
    }
    case JsonKind::Number: {
      Number n;
      if (!read_number(n)) return false;
      u = Unexpected::number(n);
      return true;
    }
    case JsonKind::String: {
      std::string_view s;
      if (!read_str(s)) return false;
      u = Unexpected::string(s);
      return true;
    }
    case JsonKind::Array: u = Unexpected::seq(); return true;
    case JsonKind::Object: u = Unexpected::map(); return true;
  }
  return false;
}

bool TextSource::begin_object() {
  skip_ws();
  if (at_end() || in_[pos_] != '{') return fail_at_next("expected value");
  ++pos_;
  return enter();
}

// Next::End consumes '}' and closes the level. After the first member a comma is required, and a
// comma directly before '}' is reported as a trailing comma. On Item, pos_ sits just after ':', so
// the caller reads the value next. The key follows parse_string's lifetime rule.
Next TextSource::next_key(std::string_view& key) {
  skip_ws();
  if (at_end()) return fail("EOF while parsing an object"), Next::Fail;
  if (in_[pos_] == '}') {
    ++pos_;
    leave();
    return Next::End;
  }
  if (!first_.back()) {
    if (in_[pos_] != ',') return fail_at_next("expected `,` or `}`"), Next::Fail;
    ++pos_;
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value"), Next::Fail;
    if (in_[pos_] == '}') return fail_at_next("trailing comma"), Next::Fail;
  }
  first_.back() = 0;
  if (in_[pos_] != '"') return fail_at_next("key must be a string"), Next::Fail;
  if (!parse_string(key)) return Next::Fail;
  skip_ws();
  if (at_end()) return fail("EOF while parsing an object"), Next::Fail;
  if (in_[pos_] != ':') return fail_at_next("expected `:`"), Next::Fail;
  ++pos_;
  return Next::Item;
}

// Closes an object after its single member has been read. Anything other than '}' fails here
// instead of starting another member.
bool TextSource::close_enum_object() {
  skip_ws();
  if (at_end()) return fail("EOF while parsing an object");
  if (in_[pos_] != '}') return fail_at_next("expected value");
  ++pos_;
  leave();
  return true;
}

bool TextSource::begin_array() {
  skip_ws();
  if (at_end() || in_[pos_] != '[') return fail_at_next("expected value");
  ++pos_;
  return enter();
}

// Follows the same comma and trailing-comma rules as next_key, but without a key. On Item, pos_ is
// at the element's first byte.
Next TextSource::next_element() {
  skip_ws();
  if (at_end()) return fail("EOF while parsing a list"), Next::Fail;
  if (in_[pos_] == ']') {
    ++pos_;
    leave();
    return Next::End;
  }
  if (!first_.back()) {
    if (in_[pos_] != ',') return fail_at_next("expected `,` or `]`"), Next::Fail;
    ++pos_;
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value"), Next::Fail;
    if (in_[pos_] == ']') return fail_at_next("trailing comma"), Next::Fail;
  }
  first_.back() = 0;
  return Next::Item;
}

// Closes an array once the caller has read the number of elements it expects. A further element is
// reported as trailing characters, or as a trailing comma when ']' follows the comma.
bool TextSource::finish_array() {
  skip_ws();
  if (at_end()) return fail("EOF while parsing a list");
  if (in_[pos_] == ']') {
    ++pos_;
    leave();
    return true;
  }
  if (in_[pos_] == ',') {
    ++pos_;
    skip_ws();
    if (!at_end() && in_[pos_] == ']') return fail_at_next("trailing comma");
    return fail_at_next("trailing characters");
  }
  return fail_at_next("trailing characters");
}

// Fast path for exactly out.size() decimal bytes written without whitespace, as in "[1,255,0]".
// pos_ moves past the array only on full success, and a false return records no error, so the
// caller can fall back to reading element by element. Inputs such as "[1, 2]", "[01]" or "[256]"
// return false. Both brackets are consumed here, so enter and leave are not called.
bool TextSource::read_plain_bytes(std::span<std::uint8_t> out) {
  skip_ws();
  // Entering the array must not cross the nesting limit, whose error the
  // element-by-element reading reports.
  if (budget_ <= 1 || at_end() || in_[pos_] != '[') return false;
  std::size_t p = pos_ + 1;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) {
      if (p >= in_.size() || in_[p] != ',') return false;
      ++p;
    }
    const std::size_t first = p;
    unsigned v = 0;
    // Reading at most four digits keeps v small, and a fourth digit marks the number as too long.
    while (p < in_.size() && p - first < 4 && is_ascii_digit(in_[p])) {
      v = v * 10 + static_cast<unsigned>(in_[p] - '0');
      ++p;
    }
    const std::size_t digits = p - first;
    if (digits == 0 || digits > 3 || v > 255 || (digits > 1 && in_[first] == '0')) return false;
    out[k] = static_cast<std::uint8_t>(v);
  }
  if (p >= in_.size() || in_[p] != ']') return false;
  pos_ = p + 1;
  return true;
}

// Consumes one whole value. Containers recurse through begin_array and begin_object, so the
// nesting limit still applies.
bool TextSource::skip_value() {
  JsonKind k;
  if (!peek(k)) return false;
  switch (k) {
    case JsonKind::Null: return read_null();
    case JsonKind::Bool: {
      bool b;
      return read_bool(b);
    }
    case JsonKind::Number: {
      Number n;
      return read_number(n);
    }
    case JsonKind::String: {
      std::string_view s;
      return read_str(s);
    }
    case JsonKind::Array: {
      if (!begin_array()) return false;
      while (true) {
        const Next nx = next_element();
        if (nx == Next::End) return true;
        if (nx == Next::Fail || !skip_value()) return false;
      }
    }
    case JsonKind::Object: {
      if (!begin_object()) return false;
      std::string_view key;
      while (true) {
        const Next nx = next_key(key);
        if (nx == Next::End) return true;
        if (nx == Next::Fail || !skip_value()) return false;
      }
    }
  }
  return false;
}

// Only whitespace may follow the top-level value.
bool TextSource::finish() {
  skip_ws();
  if (!at_end()) return fail_at_next("trailing characters");
  return true;
}

// ---------------------------------------------------------------- JSON value

JsonKind kind_of(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: return JsonKind::Null;
    case T::boolean: return JsonKind::Bool;
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: return JsonKind::Number;
    case T::string: return JsonKind::String;
    case T::array:
    case T::binary: return JsonKind::Array;
    case T::object: return JsonKind::Object;
  }
  return JsonKind::Null;
}

namespace {
// Signed and unsigned integers stay exact; any other number is read as a double.
Number number_of(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::number_unsigned: return Number::from_u64(v.get<std::uint64_t>());
    case T::number_integer: return Number::from_i64(v.get<std::int64_t>());
    default: return Number::from_f64(v.get<double>());
  }
}
}  // namespace

Unexpected describe_value(const nlohmann::json& v) {
  switch (kind_of(v)) {
    case JsonKind::Null: return Unexpected::null();
    case JsonKind::Bool: return Unexpected::boolean(v.get<bool>());
    case JsonKind::Number: return Unexpected::number(number_of(v));
    case JsonKind::String: return Unexpected::string(v.get_ref<const std::string&>());
    case JsonKind::Array: return Unexpected::seq();
    case JsonKind::Object: return Unexpected::map();
  }
  return Unexpected::null();
}

// A tree has no text position, so the message is kept as it is.
bool ValueSource::fail(std::string message) { return keep(std::move(message)); }

// Depth is bounded by kNestingBudget. The frame holds the container and an iterator at its first
// child, and cur_ stays on the container until next_key or next_element moves it.
bool ValueSource::enter() {
  if (stack_.size() + 1 >= static_cast<std::size_t>(kNestingBudget)) {
    return fail("recursion limit exceeded");
  }
  stack_.push_back(Frame{cur_, cur_->cbegin()});
  return true;
}

bool ValueSource::peek(JsonKind& kind) {
  kind = kind_of(*cur_);
  return true;
}

bool ValueSource::read_bool(bool& v) {
  if (!cur_->is_boolean()) return fail(msg_invalid_type(describe_value(*cur_), "a boolean"));
  v = cur_->get<bool>();
  return true;
}

bool ValueSource::read_number(Number& n) {
  if (!cur_->is_number()) return fail(msg_invalid_type(describe_value(*cur_), "a number"));
  n = number_of(*cur_);
  return true;
}

bool ValueSource::read_str(std::string_view& out) {
  if (!cur_->is_string()) return fail(msg_invalid_type(describe_value(*cur_), "a string"));
  out = cur_->get_ref<const std::string&>();
  return true;
}

bool ValueSource::unexpected(Unexpected& u) {
  u = describe_value(*cur_);
  return true;
}

bool ValueSource::begin_object() {
  if (!cur_->is_object()) return fail(msg_invalid_type(describe_value(*cur_), "a map"));
  return enter();
}

// Points cur_ at the member's value, then advances the iterator. At the end, the frame is popped
// and End is returned.
Next ValueSource::next_key(std::string_view& key) {
  Frame& f = stack_.back();
  if (f.it == f.node->cend()) {
    stack_.pop_back();
    return Next::End;
  }
  key = f.it.key();
  cur_ = &*f.it;
  ++f.it;
  return Next::Item;
}

bool ValueSource::close_enum_object() {
  stack_.pop_back();
  return true;
}

bool ValueSource::begin_array() {
  if (!cur_->is_array()) return fail(msg_invalid_type(describe_value(*cur_), "a sequence"));
  return enter();
}

Next ValueSource::next_element() {
  Frame& f = stack_.back();
  if (f.it == f.node->cend()) {
    stack_.pop_back();
    return Next::End;
  }
  cur_ = &*f.it;
  ++f.it;
  return Next::Item;
}

// Fails if elements are left unread, reporting the array's full size as the found length.
bool ValueSource::finish_array() {
  Frame& f = stack_.back();
  if (f.it != f.node->cend()) {
    return fail(msg_invalid_length(f.node->size(), "fewer elements in array"));
  }
  stack_.pop_back();
  return true;
}

// ---------------------------------------------------------------- any value

bool Source::read_value(nlohmann::json& out) {
  // Builds out by peeking a kind and dispatching to the matching read. Containers recurse, so
  // depth is limited by the source's nesting check. On failure, out keeps whatever was built
  // before the error.
  JsonKind k;
  if (!peek(k)) return false;
  switch (k) {
    case JsonKind::Null:
      out = nullptr;
      return read_null();
    case JsonKind::Bool: {
      bool b;
      if (!read_bool(b)) return false;
      out = b;
      return true;
    }
    case JsonKind::Number: {
      Number n;
      if (!read_number(n)) return false;
      switch (n.kind) {
        case Number::Kind::U64:
          out = n.u;
          break;
        case Number::Kind::I64:
          out = n.i;
          break;
        case Number::Kind::F64:
          out = n.f;
          break;
      }
      return true;
    }
    case JsonKind::String: {
      std::string_view v;
      if (!read_str(v)) return false;
      out = std::string(v);
      return true;
    }
    case JsonKind::Array: {
      // Set before begin_array so that an empty array yields [] and not null.
      out = nlohmann::json::array();
      if (!begin_array()) return false;
      while (true) {
        const Next nx = next_element();
        if (nx == Next::End) return true;
        if (nx == Next::Fail) return false;
        nlohmann::json elem;
        if (!read_value(elem)) return false;
        out.push_back(std::move(elem));
      }
    }
    case JsonKind::Object: {
      out = nlohmann::json::object();
      if (!begin_object()) return false;
      std::string_view key;
      while (true) {
        const Next nx = next_key(key);
        if (nx == Next::End) return true;
        if (nx == Next::Fail) return false;
        // The key is copied before the value is read, because a TextSource key may view scratch_,
        // which parsing the value's own strings overwrites.
        std::string k2(key);
        nlohmann::json member;
        if (!read_value(member)) return false;
        // operator[] assigns, so a later duplicate key replaces the earlier value.
        out[std::move(k2)] = std::move(member);
      }
    }
  }
  return false;
}

std::size_t parsed_size_estimate(std::string_view text) {
  // What nlohmann's value spends: every value 16 bytes where it is held; an
  // object its tree, an array its vector; an object member a tree node with
  // its key; a string its own allocation. A string or key longer than what
  // std::string holds inline also takes its characters (and their end) once
  // more: no more than its text, which escapes only shorten.
  constexpr std::size_t kValue = 16, kObject = 48, kArray = 24, kMember = 80, kString = 32;
  constexpr std::size_t kInline = 15;
  // This is a single pass with no validation. Inside a string, a backslash skips the next byte so
  // that an escaped quote does not end the string. Outside strings, bytes are only counted by
  // kind.
  std::size_t objects = 0, arrays = 0, members = 0, commas = 0, strings = 0, characters = 0;
  bool in_string = false;
  std::size_t string_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        const std::size_t length = i - string_start;
        if (length > kInline) characters += length + 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        string_start = i + 1;
        ++strings;
        break;
      case '{':
        ++objects;
        break;
      case '[':
        ++arrays;
        break;
      case ':':
        ++members;
        break;
      case ',':
        ++commas;
        break;
      default:
        break;
    }
  }
  // Each comma separates two values, each container adds itself, and the top-level value adds one.
  // For example, {"a":[1,2]} gives 1 + 1 + 1 + 1 = 4: the object, the array, 1 and 2.
  const std::size_t values = commas + objects + arrays + 1;
  // Each ':' is assumed to follow one key string. The strings left over are string values; for
  // example, {"a":"bc"} has 2 strings and 1 member, which gives 1 string value.
  const std::size_t value_strings = strings > members ? strings - members : 0;
  return values * kValue + objects * kObject + arrays * kArray + members * kMember +
         value_strings * kString + characters;
}

// Reads exactly one value and then requires only whitespace after it. error is written only on
// failure.
std::optional<nlohmann::json> parse_json(std::string_view text, ReadError& error) {
  TextSource src(text);
  nlohmann::json out;
  if (!read_any(src, out) || !src.finish()) {
    error = src.take_error();
    return std::nullopt;
  }
  return out;
}

// Validates every element with skip_value and counts all of them, but keeps only the first keep
// elements as views into text. For example, "[1, {"a":2}, 3]" with keep 2 gives "1" and {"a":2},
// with count 3.
std::optional<ArrayMembers> split_json_array(std::string_view text, std::size_t keep,
                                             ReadError& error) {
  TextSource src(text);
  ArrayMembers out;
  bool ok = src.begin_array();
  while (ok) {
    const Next next = src.next_element();
    if (next == Next::End) break;
    // next_element has already skipped whitespace and the comma, so start is the element's first
    // byte, and the view ends where skip_value stops.
    const std::size_t start = src.position();
    ok = next == Next::Item && src.skip_value();
    if (ok && out.count < keep) out.members.push_back(text.substr(start, src.position() - start));
    ++out.count;
  }
  if (!ok || !src.finish()) {
    error = src.take_error();
    return std::nullopt;
  }
  return out;
}

}  // namespace kelvarn::core::json
