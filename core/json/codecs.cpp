/*
 * Reads JSON values into the ledger's hash, UUID, text and byte types. Each read peeks at the kind
 * of the next value and picks a path: a string goes through a text parser, an array through
 * byte-list reading. Any other kind fails with an "invalid type" message naming what was expected.
 * A failure returns false after recording its message on the Source. UUIDs are written as text, or
 * as 16 raw bytes when the writer is binary.
 */
#include "core/json/codecs.hpp"

namespace kelvarn::core::json {

bool HashForm::read(Source& s, Hash32& h) const {
  JsonKind k;
  if (!s.peek(k)) return false;
  if (k == JsonKind::String) {
    std::string_view text;
    if (!s.read_str(text)) return false;
    auto parsed = parse_hash_hex(text);
    // The hex parser's own error text becomes the message, for example "expected 64 hex chars, got
    // 63".
    if (!parsed) return s.fail(parsed.error().to_string());
    h = *parsed;
    return true;
  }
  // Arrays are checked against "32 bytes", giving for example "invalid length 31, expected 32
  // bytes".
  if (k == JsonKind::Array) return read_byte_array(s, h, "32 bytes");
  return fail_invalid_type(s, kHashFormExpecting);
}

bool PlainHash::read(Source& s, Hash32& h) const {
  JsonKind k;
  if (!s.peek(k)) return false;
  if (k != JsonKind::Array) return fail_invalid_type(s, kPlainHashExpecting);
  return read_byte_array(s, h, kPlainHashExpecting);
}

bool ValueCodec<Uuid>::read(Source& s, Uuid& u) {
  JsonKind k;
  if (!s.peek(k)) return false;
  if (k != JsonKind::String) return fail_invalid_type(s, "a formatted UUID string");
  std::string_view text;
  if (!s.read_str(text)) return false;
  auto parsed = Uuid::parse(text);
  // The parser's reason is appended, for example "invalid group count: expected 5, found 4".
  if (!parsed) return s.fail("UUID parsing failed: " + parsed.error());
  u = *parsed;
  return true;
}

void ValueCodec<Uuid>::write(Writer& w, const Uuid& u) {
  if (w.binary()) {
    w.bytes(u.bytes);
  } else {
    w.string(u.to_string());
  }
}

bool ValueCodec<SharedText>::read(Source& s, SharedText& t) {
  std::string_view text;
  if (!read_text(s, text)) return false;
  t = SharedText(text);
  return true;
}

bool BytesOrString::read(Source& s, Bytes& b) const {
  JsonKind k;
  if (!s.peek(k)) return false;
  if (k == JsonKind::String) {
    std::string_view text;
    if (!s.read_str(text)) return false;
    // The string's bytes are copied unchanged: "abc" gives [97,98,99].
    b.assign(text.begin(), text.end());
    return true;
  }
  if (k == JsonKind::Array) return ListCodec<std::uint8_t>{}.read(s, b);
  return fail_invalid_type(s, "byte data");
}

bool ValueCodec<SharedBytes>::read(Source& s, SharedBytes& b) {
  Bytes raw;
  if (!ListCodec<std::uint8_t>{}.read(s, raw)) return false;
  b = SharedBytes(std::move(raw));
  return true;
}

}  // namespace kelvarn::core::json
