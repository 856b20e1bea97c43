/*
 * Produces JSON text: string escaping, compact dumps of nlohmann::json and ordered_json values,
 * two-space indented dumps, and the TextWriter and ValueWriter that record writers drive.
 * TextWriter appends everything to one string and decides on commas from the last character
 * written; each value call ends in kept(), and let_go trims text beyond end_ while counting the
 * bytes dropped. ValueWriter builds a nlohmann::json instead: put places each value at the root,
 * at the end of the open array, or under the pending key of the open object.
 */
#include "core/json/writer.hpp"

#include <charconv>

#include "core/json/errors.hpp"

namespace kelvarn::core::json {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t k = 0; k < s.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, k - run));
    run = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  // The run after the last escaped byte, or the whole string when none was escaped.
  out.append(s.substr(run));
  out += '"';
}

namespace {
// A pointer and a length, not two pointers: the iterator form of append goes
// through the general replace.
void append_u64(std::string& out, std::uint64_t v) {
  // 24 bytes hold the 20 digits of the largest uint64 or the sign and 19 digits of the smallest
  // int64, so to_chars always succeeds.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}
void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Serves both json and ordered_json, so object keys come out in the container's own iteration
// order: sorted for json, insertion order for ordered_json. A discarded value is written as null,
// and binary content as an array of byte values.
template <class J>
void append_any(std::string& out, const J& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; return;
    case T::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case T::number_unsigned: append_u64(out, v.template get<std::uint64_t>()); return;
    case T::number_integer: append_i64(out, v.template get<std::int64_t>()); return;
    case T::number_float: append_json_float(out, v.template get<double>()); return;
    case T::string: append_json_string(out, v.template get_ref<const std::string&>()); return;
    case T::binary: {
      out += '[';
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        append_u64(out, b);
      }
      out += ']';
      return;
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        append_any(out, e);
      }
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, it.key());
        out += ':';
        append_any(out, it.value());
      }
      out += '}';
      return;
    }
  }
}
}  // namespace

void append_json_text(std::string& out, const nlohmann::json& v) { append_any(out, v); }
void append_json_text(std::string& out, const nlohmann::ordered_json& v) { append_any(out, v); }

std::string dump(const nlohmann::json& v) {
  std::string out;
  append_any(out, v);
  return out;
}

std::string dump(const nlohmann::ordered_json& v) {
  std::string out;
  append_any(out, v);
  return out;
}

namespace {
void newline(std::string& out, std::size_t level) {
  out += '\n';
  out.append(2 * level, ' ');
}

// Only non-empty containers are broken across lines. Example: {"a":[1]} becomes "{", newline, two
// spaces and "a": [, newline, four spaces and 1, newline, two spaces and ], newline and }.
void append_indented(std::string& out, const nlohmann::json& v, std::size_t level) {
  if (v.is_array() && !v.empty()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      newline(out, level + 1);
      append_indented(out, e, level + 1);
    }
    newline(out, level);
    out += ']';
  } else if (v.is_object() && !v.empty()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      newline(out, level + 1);
      append_json_string(out, it.key());
      out += ": ";
      append_indented(out, it.value(), level + 1);
    }
    newline(out, level);
    out += '}';
  } else {
    append_any(out, v);  // scalars, "[]" and "{}"
  }
}
}  // namespace

std::string dump_indented(const nlohmann::json& v) {
  std::string out;
  out.reserve(128);
  append_indented(out, v, 0);
  return out;
}

// The generic form: one unsigned number per byte, so every writer renders bytes as an array of
// integers.
void Writer::byte_array(std::span<const std::uint8_t> b) {
  begin_array(b.size());
  for (const std::uint8_t x : b) u64(x);
  end_array();
}

// Whether a comma is due is read off the text itself, so nothing is kept per
// open container: no complete value ends with '[', '{' or ':', so inside a
// container the text ends with '[' before a first element, ':' before a
// member's value and '{' before a first key.
void TextWriter::before_value() {
  // The top-level value needs no comma, and out_ may still be empty, so back() must not be read
  // there.
  if (depth_ == 0) return;
  const char last = out_.back();
  // Example: after "[1" the last character is '1', so a comma follows; after "{\"a\":" it is ':',
  // so none. A '{' is not tested because a key, never a value, follows it.
  if (last != '[' && last != ':') out_ += ',';
}

// The text past the limit is counted and let go, all but its last byte,
// which before_value() and key() read to tell whether a comma is due.
void TextWriter::let_go() {
  // Example: with end_ at 10 and 25 bytes written, 14 are counted as dropped and the text becomes
  // the first 10 bytes plus the last one.
  const char last = out_.back();
  dropped_ += out_.size() - end_ - 1;
  out_.resize(end_);
  out_ += last;
}

void TextWriter::begin_map(std::size_t) {
  before_value();
  out_ += '{';
  ++depth_;
  kept();
}

void TextWriter::key(std::string_view k) {
  // No comma before the first key, which directly follows '{'.
  if (out_.back() != '{') out_ += ',';
  append_json_string(out_, k);
  out_ += ':';
  kept();
}

void TextWriter::end_map() {
  --depth_;
  out_ += '}';
  kept();
}

void TextWriter::begin_array(std::size_t) {
  before_value();
  out_ += '[';
  ++depth_;
  kept();
}

void TextWriter::end_array() {
  --depth_;
  out_ += ']';
  kept();
}

void TextWriter::byte_array(std::span<const std::uint8_t> b) {
  // The text of the element-by-element default, written in one go: every
  // answer carries a hash in this form.
  before_value();
  const std::size_t at = out_.size();
  // Sized for the longest case and trimmed afterwards. Example: {7,255} reserves 2+8=10 bytes and
  // ends as "[7,255]", 7 bytes.
  out_.resize(at + 2 + 4 * b.size());  // '[', up to three digits and ',' each, ']'
  char* const begin = out_.data() + at;
  char* p = begin;
  *p++ = '[';
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i != 0) *p++ = ',';
    // A uint8_t has at most three digits, so the three-byte window always fits.
    p = std::to_chars(p, p + 3, b[i]).ptr;
  }
  *p++ = ']';
  out_.resize(at + static_cast<std::size_t>(p - begin));
  kept();
}

void TextWriter::null() {
  before_value();
  out_ += "null";
  kept();
}

void TextWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  kept();
}

void TextWriter::u64(std::uint64_t v) {
  before_value();
  append_u64(out_, v);
  kept();
}

void TextWriter::i64(std::int64_t v) {
  before_value();
  append_i64(out_, v);
  kept();
}

void TextWriter::f64(double v) {
  before_value();
  append_json_float(out_, v);
  kept();
}

void TextWriter::string(std::string_view v) {
  before_value();
  append_json_string(out_, v);
  kept();
}

void TextWriter::value(const nlohmann::json& v) {
  before_value();
  append_any(out_, v);
  kept();
}

// Returns where the value now lives, so that a container just placed can be opened in turn. In an
// object, top[key_] creates or overwrites the member, so a repeated key keeps the last value.
nlohmann::json* ValueWriter::put(nlohmann::json v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  nlohmann::json& top = *stack_.back();
  if (top.is_array()) {
    top.push_back(std::move(v));
    return &top.back();
  }
  nlohmann::json& slot = top[key_];
  slot = std::move(v);
  return &slot;
}

}  // namespace kelvarn::core::json
