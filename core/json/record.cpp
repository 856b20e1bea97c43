#include "core/json/record.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace kelvarn::core::json {

std::string Shape::expecting() const {
  if (enumeration.empty()) return fmt::format("struct {}", record);
  return fmt::format("struct variant {}::{}", enumeration, record);
}

std::string Shape::with_length(std::size_t fields) const {
  return fmt::format("{} with {} element{}", expecting(), fields, fields == 1 ? "" : "s");
}

}  // namespace kelvarn::core::json

namespace kelvarn::core::json {

bool fail_invalid_type(Source& s, std::string_view expected) {
  Unexpected u;
  if (!s.unexpected(u)) return false;
  return s.fail(msg_invalid_type(u, expected));
}

bool read_unsigned(Source& s, std::uint64_t max, std::string_view kind_name, std::uint64_t& out) {
  JsonKind k;
  if (!s.peek(k)) return false;
  if (k != JsonKind::Number) return fail_invalid_type(s, kind_name);
  Number n;
  if (!s.read_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u > max) return s.fail(msg_invalid_value(Unexpected::number(n), kind_name));
      out = n.u;
      return true;
    case Number::Kind::I64:
      return s.fail(msg_invalid_value(Unexpected::number(n), kind_name));
    case Number::Kind::F64:
      return s.fail(msg_invalid_type(Unexpected::number(n), kind_name));
  }
  return false;
}

bool read_signed(Source& s, std::int64_t min, std::int64_t max, std::string_view kind_name,
                 std::int64_t& out) {
  JsonKind k;
  if (!s.peek(k)) return false;
  if (k != JsonKind::Number) return fail_invalid_type(s, kind_name);
  Number n;
  if (!s.read_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u > static_cast<std::uint64_t>(max)) {
        return s.fail(msg_invalid_value(Unexpected::number(n), kind_name));
      }
      out = static_cast<std::int64_t>(n.u);
      return true;
    case Number::Kind::I64:
      if (n.i < min) return s.fail(msg_invalid_value(Unexpected::number(n), kind_name));
      out = n.i;
      return true;
    case Number::Kind::F64:
      return s.fail(msg_invalid_type(Unexpected::number(n), kind_name));
  }
  return false;
}

bool read_text(Source& s, std::string_view& out) {
  JsonKind k;
  if (!s.peek(k)) return false;
  if (k != JsonKind::String) return fail_invalid_type(s, "a string");
  return s.read_str(out);
}

bool read_byte_array(Source& s, std::span<std::uint8_t> out, std::string_view expected) {
  if (!s.begin_array()) return false;
  for (std::size_t k = 0; k < out.size(); ++k) {
    const Next nx = s.next_element();
    if (nx == Next::Fail) return false;
    if (nx == Next::End) return s.fail(msg_invalid_length(k, expected));
    if (!ValueCodec<std::uint8_t>::read(s, out[k])) return false;
  }
  return s.finish_array();
}

bool ValueCodec<bool>::read(Source& s, bool& v) {
  JsonKind k;
  if (!s.peek(k)) return false;
  if (k != JsonKind::Bool) return fail_invalid_type(s, "a boolean");
  return s.read_bool(v);
}

namespace {
template <class U>
bool read_unsigned_as(Source& s, std::string_view name, U& v) {
  std::uint64_t x;
  if (!read_unsigned(s, std::numeric_limits<U>::max(), name, x)) return false;
  v = static_cast<U>(x);
  return true;
}
}  // namespace

bool ValueCodec<std::uint8_t>::read(Source& s, std::uint8_t& v) {
  return read_unsigned_as(s, "u8", v);
}
bool ValueCodec<std::uint16_t>::read(Source& s, std::uint16_t& v) {
  return read_unsigned_as(s, "u16", v);
}
bool ValueCodec<std::uint32_t>::read(Source& s, std::uint32_t& v) {
  return read_unsigned_as(s, "u32", v);
}
bool ValueCodec<std::uint64_t>::read(Source& s, std::uint64_t& v) {
  return read_unsigned_as(s, "u64", v);
}

bool ValueCodec<std::int64_t>::read(Source& s, std::int64_t& v) {
  return read_signed(s, INT64_MIN, INT64_MAX, "i64", v);
}

bool ValueCodec<double>::read(Source& s, double& v) {
  JsonKind k;
  if (!s.peek(k)) return false;
  if (k != JsonKind::Number) return fail_invalid_type(s, "f64");
  Number n;
  if (!s.read_number(n)) return false;
  v = n.as_f64();
  return true;
}

bool ValueCodec<std::string>::read(Source& s, std::string& v) {
  std::string_view t;
  if (!read_text(s, t)) return false;
  v.assign(t);
  return true;
}

}  // namespace kelvarn::core::json
