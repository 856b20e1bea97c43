/*
 * Implements the non-template part of the record machinery: the Shape texts, the number, string
 * and byte readers, and the loops that read and write a record through its FieldReadOps and
 * FieldWriteOps tables. read_record peeks at the next value's kind. It sends an object to
 * read_fields_object and an array to read_fields_array, and anything else fails as "invalid type"
 * naming the shape. Readers return false on failure, with the message handed to the Source through
 * fail or left there by a failing Source call, so callers only pass false upward. Writers use the
 * declared table or the name-sorted one, depending on Writer::sorted_keys.
 */
#include "core/json/record.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace kelvarn::core::json {

std::string Shape::expecting() const {
  // An empty enumeration marks a plain record, giving "struct PayloadRef". A struct variant's
  // fields give "struct variant E::R".
  if (enumeration.empty()) return fmt::format("struct {}", record);
  return fmt::format("struct variant {}::{}", enumeration, record);
}

std::string Shape::with_length(std::size_t fields) const {
  // For example, 3 fields give "struct Entry with 3 elements" and 1 field gives "... with 1
  // element".
  return fmt::format("{} with {} element{}", expecting(), fields, fields == 1 ? "" : "s");
}

}  // namespace kelvarn::core::json

namespace kelvarn::core::json {

bool fail_invalid_type(Source& s, std::string_view expected) {
  Unexpected u;
  // The next value is described without being consumed. If describing it fails, that failure's own
  // error stands.
  if (!s.unexpected(u)) return false;
  return s.fail(msg_invalid_type(u, expected));
}

namespace {

// A JSON number, or "invalid type" naming the kind expected.
bool read_number_of(Source& s, std::string_view kind_name, Number& n) {
  JsonKind k;
  if (!s.peek(k)) return false;
  // A value that is not a number fails as a type mismatch, for example "invalid type: string
  // \"x\", expected u8".
  if (k != JsonKind::Number) return fail_invalid_type(s, kind_name);
  return s.read_number(n);
}

}  // namespace

bool read_unsigned(Source& s, std::uint64_t max, std::string_view kind_name, std::uint64_t& out) {
  Number n;
  if (!read_number_of(s, kind_name, n)) return false;
  switch (n.kind) {
    case Number::Kind::U64:
      // An integer above the width's maximum is a value error, for example 300 read as u8 with max
      // 255 gives "invalid value: integer `300`, expected u8".
      if (n.u > max) return s.fail(msg_invalid_value(Unexpected::number(n), kind_name));
      out = n.u;
      return true;
    case Number::Kind::I64:
      // Number keeps non-negative integers as U64, so every I64 here is negative and out of range
      // for any unsigned kind.
      return s.fail(msg_invalid_value(Unexpected::number(n), kind_name));
    case Number::Kind::F64:
      // A float is a type mismatch rather than a value error, even when it is whole, so 1.0 read
      // as u8 gives "invalid type: floating point `1.0`, expected u8".
      return s.fail(msg_invalid_type(Unexpected::number(n), kind_name));
  }
  return false;
}

bool read_signed(Source& s, std::int64_t min, std::int64_t max, std::string_view kind_name,
                 std::int64_t& out) {
  Number n;
  if (!read_number_of(s, kind_name, n)) return false;
  switch (n.kind) {
    case Number::Kind::U64:
      // A U64 value is non-negative, so only the upper bound applies. For i64, 9223372036854775808
      // exceeds INT64_MAX and fails here.
      if (n.u > static_cast<std::uint64_t>(max)) {
        return s.fail(msg_invalid_value(Unexpected::number(n), kind_name));
      }
      out = static_cast<std::int64_t>(n.u);
      return true;
    case Number::Kind::I64:
      // An I64 value is always negative, so only the lower bound needs checking.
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
  // When the source does not deliver the bytes in plain form, they are read as an array of u8
  // values, one per slot of out.
  if (s.read_plain_bytes(out)) return true;
  if (!s.begin_array()) return false;
  for (std::size_t k = 0; k < out.size(); ++k) {
    const Next nx = s.next_element();
    if (nx == Next::Fail) return false;
    // A short array fails with the count read so far, for example 31 elements for a 32-byte out
    // gives "invalid length 31, expected ...".
    if (nx == Next::End) return s.fail(msg_invalid_length(k, expected));
    if (!ValueCodec<std::uint8_t>::read(s, out[k])) return false;
  }
  return s.finish_array();
}

// ------------------------------------------------------------------ records

namespace {

// A linear scan that returns the first field with that name, or -1 when there is none.
int field_index(const RecordReadOps& ops, std::string_view key) {
  for (std::size_t k = 0; k < ops.fields.size(); ++k) {
    if (ops.fields[k].name == key) return static_cast<int>(k);
  }
  return -1;
}

std::vector<std::string_view> field_names(const RecordReadOps& ops) {
  std::vector<std::string_view> names;
  names.reserve(ops.fields.size());
  for (const auto& f : ops.fields) names.push_back(f.name);
  return names;
}

std::size_t written_field_count(const void* v, std::span<const FieldWriteOps> fields) {
  std::size_t n = 0;
  for (const auto& f : fields) n += f.written(v) ? 1 : 0;
  return n;
}

void write_written_fields(Writer& w, const void* v, std::span<const FieldWriteOps> fields) {
  for (const auto& f : fields) {
    if (!f.written(v)) continue;
    w.field(f.name);
    f.write(w, v);
  }
}

}  // namespace

bool read_fields_object(Source& s, void* out, const RecordReadOps& ops) {
  if (!s.begin_object()) return false;
  // Bit k of the mask is set once field k has been read, which both detects repeated keys and
  // lists the absent fields after the loop.
  std::uint64_t seen = 0;  // bit k: field k read (records have at most 64 fields)
  std::string_view key;
  while (true) {
    const Next nx = s.next_key(key);
    if (nx == Next::End) break;
    if (nx == Next::Fail) return false;
    const int idx = field_index(ops, key);
    if (idx < 0) {
      // With deny_unknown the error lists every declared field name. Otherwise the unknown key's
      // value is skipped whole.
      if (ops.deny_unknown) return s.fail(msg_unknown_field(key, field_names(ops)));
      if (!s.skip_value()) return false;
      continue;
    }
    const auto k = static_cast<std::size_t>(idx);
    const std::uint64_t bit = std::uint64_t{1} << k;
    // A repeated key fails even when its first value read correctly.
    if (seen & bit) return s.fail(msg_duplicate_field(key));
    seen |= bit;
    if (!ops.fields[k].read(s, out)) return false;
  }
  // After the object closes, each unseen field either fails as missing or is cleared, which gives
  // none for optional fields and the default for defaulted ones.
  for (std::size_t k = 0; k < ops.fields.size(); ++k) {
    if (seen & (std::uint64_t{1} << k)) continue;
    const FieldReadOps& f = ops.fields[k];
    if (!f.optional && !f.defaulted) return s.fail(msg_missing_field(f.name));
    f.clear(out);
  }
  return true;
}

bool read_fields_array(Source& s, void* out, const RecordReadOps& ops, const Shape& shape) {
  if (!s.begin_array()) return false;
  const std::size_t n = ops.fields.size();
  for (std::size_t k = 0; k < n; ++k) {
    const Next nx = s.next_element();
    if (nx == Next::Fail) return false;
    // In the array form, position k holds field k in declaration order.
    if (nx == Next::Item) {
      if (!ops.fields[k].read(s, out)) return false;
      continue;
    }
    // The array ended: the remaining fields must all have defaults.
    for (std::size_t r = k; r < n; ++r) {
      // For example, with 3 fields and the array [a] where field 1 is not defaulted, this gives
      // "invalid length 1, expected struct Entry with 3 elements". The End result has already
      // closed the array, so finish_array is not called.
      if (!ops.fields[r].defaulted) return s.fail(msg_invalid_length(r, shape.with_length(n)));
      ops.fields[r].clear(out);
    }
    return true;
  }
  // All n fields were filled; finish_array deals with the closing of the array.
  return s.finish_array();
}

bool read_record(Source& s, void* out, const RecordReadOps& ops, const Shape& shape) {
  JsonKind k;
  if (!s.peek(k)) return false;
  if (k == JsonKind::Object) return read_fields_object(s, out, ops);
  if (k == JsonKind::Array) return read_fields_array(s, out, ops, shape);
  return fail_invalid_type(s, shape.expecting());
}

void write_fields(Writer& w, const void* v, const RecordWriteOps& ops) {
  const auto fields = w.sorted_keys() ? ops.by_name : ops.declared;
  // The count of written fields is computed before any field is written, because begin_record
  // takes the member count up front.
  w.begin_record(written_field_count(v, fields));
  write_written_fields(w, v, fields);
  w.end_record();
}

void write_tagged_fields(Writer& w, std::string_view tag, std::string_view name, const void* v,
                         const RecordWriteOps& ops) {
  std::span<const FieldWriteOps> before;  // fields whose names sort before the tag
  std::span<const FieldWriteOps> after = ops.declared;
  if (w.sorted_keys()) {
    // lower_bound splits the name-sorted fields at the tag, so the tag appears in byte order among
    // them, for example tag "type" with fields "a" and "z" writes a, type, z.
    const auto split = std::ranges::lower_bound(ops.by_name, tag, {}, &FieldWriteOps::name);
    const auto n = static_cast<std::size_t>(split - ops.by_name.begin());
    before = ops.by_name.first(n);
    after = ops.by_name.subspan(n);
  }
  // The extra member is the tag. The count is taken from the declared table, which holds the same
  // fields as by_name.
  w.begin_record(written_field_count(v, ops.declared) + 1);
  write_written_fields(w, v, before);
  w.field(tag);
  w.string(name);
  write_written_fields(w, v, after);
  w.end_record();
}

bool find_variant(Source& s, std::string_view name, std::span<const std::string_view> names,
                  std::size_t& idx) {
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == name) {
      idx = k;
      return true;
    }
  }
  // No name matched, for example "unknown variant `x`, expected `a` or `b`".
  return s.fail(msg_unknown_variant(name, names));
}

// ------------------------------------------------------------------ values

bool ValueCodec<bool>::read(Source& s, bool& v) {
  JsonKind k;
  if (!s.peek(k)) return false;
  // Only a JSON boolean is accepted; a number or string fails as "invalid type".
  if (k != JsonKind::Bool) return fail_invalid_type(s, "a boolean");
  return s.read_bool(v);
}

bool ValueCodec<std::uint8_t>::read(Source& s, std::uint8_t& v) {
  // Each width reads through UnsignedCodec with its maximum and the name shown in errors.
  return UnsignedCodec<std::uint8_t>{"u8"}.read(s, v);
}
bool ValueCodec<std::uint16_t>::read(Source& s, std::uint16_t& v) {
  return UnsignedCodec<std::uint16_t>{"u16"}.read(s, v);
}
bool ValueCodec<std::uint32_t>::read(Source& s, std::uint32_t& v) {
  return UnsignedCodec<std::uint32_t>{"u32"}.read(s, v);
}
bool ValueCodec<std::uint64_t>::read(Source& s, std::uint64_t& v) {
  return UnsignedCodec<std::uint64_t>{"u64"}.read(s, v);
}

bool ValueCodec<std::int64_t>::read(Source& s, std::int64_t& v) {
  // The full i64 range is allowed, so only non-numbers, floats and integers above INT64_MAX fail.
  return read_signed(s, INT64_MIN, INT64_MAX, "i64", v);
}

bool ValueCodec<double>::read(Source& s, double& v) {
  Number n;
  if (!read_number_of(s, "f64", n)) return false;
  // Any number kind is accepted, and integers are converted through as_f64, so u64 values above
  // 2^53 may round.
  v = n.as_f64();
  return true;
}

bool ValueCodec<std::string>::read(Source& s, std::string& v) {
  std::string_view t;
  if (!read_text(s, t)) return false;
  // The text is copied because the view from read_text is only valid until the next read.
  v.assign(t);
  return true;
}

}  // namespace kelvarn::core::json
