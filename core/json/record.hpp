#pragma once
// The record-form machinery. A record declares its fields once, as a table in
// declaration order (Record<T>); an enumeration declares its variants once
// (Enum<T>). From those tables generic code derives the four operations of
// every record: write to JSON text, write to a JSON value, read from JSON text,
// read from a JSON value. The field rules (object or array form, skipped
// unknown keys, defaults, missing and repeated fields, every error text) live
// here and nowhere else.

#include <array>
#include <bitset>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/errors.hpp"
#include "core/json/source.hpp"
#include "core/json/writer.hpp"

namespace kelvarn::core::json {

// Specialise Record<T> with `fields` (a tuple of field(...) entries) and, for
// records that are not the fields of a struct variant, `name`. Set
// `deny_unknown_fields = true` to refuse keys the record does not have.
template <class T>
struct Record;

// Specialise Enum<T> with `name` and `variants` (an array of VariantSpec in
// declaration order). T is either a C++ enum of unit variants, or a struct
// whose member `value` is a std::variant whose alternatives follow the table.
template <class T>
struct Enum;

// The default codec of a value type; specialised below and by record headers.
template <class T, class Enable = void>
struct ValueCodec;

// ------------------------------------------------------------------ traits

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class T>
struct unwrap_optional {
  using type = T;
};
template <class T>
struct unwrap_optional<std::optional<T>> {
  using type = T;
};

template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
  using owner = C;
  using type = T;
};

template <class T>
concept HasRecord = requires { Record<T>::fields; };
template <class T>
concept HasEnum = requires { Enum<T>::variants; };

// ------------------------------------------------------------------ codecs

// A codec reads and writes one value kind:
//   template <class S> bool read(S&, V&) const;
//   template <class W> void write(W&, const V&) const;

struct Auto {
  template <class S, class V>
  bool read(S& s, V& v) const {
    return ValueCodec<V>::read(s, v);
  }
  template <class W, class V>
  void write(W& w, const V& v) const {
    ValueCodec<V>::write(w, v);
  }
};

// Fails with "invalid type" describing the next value.
template <class S>
bool fail_invalid_type(S& s, std::string_view expected) {
  Unexpected u;
  if (!s.unexpected(u)) return false;
  return s.fail(msg_invalid_type(u, expected));
}

template <class S>
bool read_unsigned(S& s, std::uint64_t max, std::string_view kind_name, std::uint64_t& out) {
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
    case Number::Kind::I64: return s.fail(msg_invalid_value(Unexpected::number(n), kind_name));
    case Number::Kind::F64: return s.fail(msg_invalid_type(Unexpected::number(n), kind_name));
  }
  return false;
}

template <class S>
bool read_signed(S& s, std::int64_t min, std::int64_t max, std::string_view kind_name,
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
    case Number::Kind::F64: return s.fail(msg_invalid_type(Unexpected::number(n), kind_name));
  }
  return false;
}

// Unsigned integers of a given width; the name is the one shown in errors.
template <class U>
struct UnsignedCodec {
  std::string_view kind_name;
  template <class S>
  bool read(S& s, U& v) const {
    std::uint64_t x;
    if (!read_unsigned(s, std::numeric_limits<U>::max(), kind_name, x)) return false;
    v = static_cast<U>(x);
    return true;
  }
  template <class W>
  void write(W& w, const U& v) const {
    w.u64(v);
  }
};

// The unsigned count kind: 64 bits wide, named "usize" in errors.
inline constexpr UnsignedCodec<std::uint64_t> usize{"usize"};

template <>
struct ValueCodec<bool> {
  template <class S>
  static bool read(S& s, bool& v) {
    JsonKind k;
    if (!s.peek(k)) return false;
    if (k != JsonKind::Bool) return fail_invalid_type(s, "a boolean");
    return s.read_bool(v);
  }
  template <class W>
  static void write(W& w, bool v) {
    w.boolean(v);
  }
};

#define KELVARN_UNSIGNED_CODEC(T, NAME)               \
  template <>                                         \
  struct ValueCodec<T> {                              \
    template <class S>                                \
    static bool read(S& s, T& v) {                    \
      return UnsignedCodec<T>{NAME}.read(s, v);       \
    }                                                 \
    template <class W>                                \
    static void write(W& w, T v) {                    \
      w.u64(v);                                       \
    }                                                 \
  };
KELVARN_UNSIGNED_CODEC(std::uint8_t, "u8")
KELVARN_UNSIGNED_CODEC(std::uint16_t, "u16")
KELVARN_UNSIGNED_CODEC(std::uint32_t, "u32")
KELVARN_UNSIGNED_CODEC(std::uint64_t, "u64")
#undef KELVARN_UNSIGNED_CODEC

template <>
struct ValueCodec<std::int64_t> {
  template <class S>
  static bool read(S& s, std::int64_t& v) {
    return read_signed(s, INT64_MIN, INT64_MAX, "i64", v);
  }
  template <class W>
  static void write(W& w, std::int64_t v) {
    w.i64(v);
  }
};

template <>
struct ValueCodec<double> {
  template <class S>
  static bool read(S& s, double& v) {
    JsonKind k;
    if (!s.peek(k)) return false;
    if (k != JsonKind::Number) return fail_invalid_type(s, "f64");
    Number n;
    if (!s.read_number(n)) return false;
    v = n.as_f64();
    return true;
  }
  template <class W>
  static void write(W& w, double v) {
    w.f64(v);
  }
};

template <class S>
bool read_text(S& s, std::string_view& out) {
  JsonKind k;
  if (!s.peek(k)) return false;
  if (k != JsonKind::String) return fail_invalid_type(s, "a string");
  return s.read_str(out);
}

template <>
struct ValueCodec<std::string> {
  template <class S>
  static bool read(S& s, std::string& v) {
    std::string_view t;
    if (!read_text(s, t)) return false;
    v.assign(t);
    return true;
  }
  template <class W>
  static void write(W& w, const std::string& v) {
    w.string(v);
  }
};

// Any JSON value, taken and written back unchanged.
template <>
struct ValueCodec<nlohmann::json> {
  template <class S>
  static bool read(S& s, nlohmann::json& v) {
    return read_any(s, v);
  }
  template <class W>
  static void write(W& w, const nlohmann::json& v) {
    w.value(v);
  }
};

// Lists: an array in list order; "a sequence".
template <class T, class C = Auto>
struct ListCodec {
  C elem{};
  template <class S>
  bool read(S& s, std::vector<T>& v) const {
    JsonKind k;
    if (!s.peek(k)) return false;
    if (k != JsonKind::Array) return fail_invalid_type(s, "a sequence");
    if (!s.begin_array()) return false;
    v.clear();
    while (true) {
      const Next nx = s.next_element();
      if (nx == Next::End) return true;
      if (nx == Next::Fail) return false;
      T item{};
      if (!elem.read(s, item)) return false;
      v.push_back(std::move(item));
    }
  }
  template <class W>
  void write(W& w, const std::vector<T>& v) const {
    w.begin_array();
    for (const auto& item : v) elem.write(w, item);
    w.end_array();
  }
};

template <class T>
struct ValueCodec<std::vector<T>> {
  template <class S>
  static bool read(S& s, std::vector<T>& v) {
    return ListCodec<T>{}.read(s, v);
  }
  template <class W>
  static void write(W& w, const std::vector<T>& v) {
    ListCodec<T>{}.write(w, v);
  }
};

// Maps from text, held in key order: an object; "a map". A key given twice
// keeps its later value. M is any map from std::string to V with clear(),
// insert_or_assign() and iteration over pairs.
template <class V, class C = Auto>
struct MapCodec {
  C elem{};
  template <class S, class M>
  bool read(S& s, M& m) const {
    JsonKind k;
    if (!s.peek(k)) return false;
    if (k != JsonKind::Object) return fail_invalid_type(s, "a map");
    if (!s.begin_object()) return false;
    m.clear();
    std::string_view key;
    while (true) {
      const Next nx = s.next_key(key);
      if (nx == Next::End) return true;
      if (nx == Next::Fail) return false;
      std::string owned(key);
      V item{};
      if (!elem.read(s, item)) return false;
      m.insert_or_assign(std::move(owned), std::move(item));
    }
  }
  template <class W, class M>
  void write(W& w, const M& m) const {
    w.begin_object();
    for (const auto& [key, item] : m) {
      w.key(key);
      elem.write(w, item);
    }
    w.end_object();
  }
};

template <class V>
struct ValueCodec<std::map<std::string, V, std::less<>>> : MapCodec<V> {
  template <class S>
  static bool read(S& s, std::map<std::string, V, std::less<>>& m) {
    return MapCodec<V>{}.read(s, m);
  }
  template <class W>
  static void write(W& w, const std::map<std::string, V, std::less<>>& m) {
    MapCodec<V>{}.write(w, m);
  }
};

// A fixed-length array of bytes (a 32-byte hash in its array form). `expected`
// names the array in "invalid length" errors.
template <class S, std::size_t N>
bool read_byte_array(S& s, std::array<std::uint8_t, N>& out, std::string_view expected) {
  if (!s.begin_array()) return false;
  for (std::size_t k = 0; k < N; ++k) {
    const Next nx = s.next_element();
    if (nx == Next::Fail) return false;
    if (nx == Next::End) return s.fail(msg_invalid_length(k, expected));
    if (!ValueCodec<std::uint8_t>::read(s, out[k])) return false;
  }
  return s.finish_array();
}

template <class W, std::size_t N>
void write_byte_array(W& w, const std::array<std::uint8_t, N>& v) {
  w.begin_array();
  for (auto b : v) w.u64(b);
  w.end_array();
}

// ------------------------------------------------------------------ fields

template <auto Member, class Codec>
struct Field {
  using Owner = typename member_traits<decltype(Member)>::owner;
  using Type = typename member_traits<decltype(Member)>::type;
  using Value = typename unwrap_optional<Type>::type;
  static constexpr auto member = Member;
  static constexpr bool optional = is_optional_v<Type>;

  std::string_view name;
  Codec codec{};
  bool has_default = false;  // absent key, or missing from the end of the array form
  bool omit_if_none = false;
  bool omit_if_empty = false;

  constexpr Field defaulted() const {
    Field f = *this;
    f.has_default = true;
    return f;
  }
  // Left out of written objects when absent.
  constexpr Field skip_if_none() const {
    Field f = *this;
    f.omit_if_none = true;
    return f;
  }
  // Left out of written objects when empty.
  constexpr Field skip_if_empty() const {
    Field f = *this;
    f.omit_if_empty = true;
    return f;
  }
};

template <auto Member, class Codec = Auto>
constexpr auto field(std::string_view name, Codec codec = {}) {
  return Field<Member, Codec>{name, codec};
}

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

template <class T, class F>
constexpr void for_each_field(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}, std::get<I>(Record<T>::fields)), ...);
  }(std::make_index_sequence<field_count<T>>{});
}

template <class T>
constexpr auto field_names() {
  std::array<std::string_view, field_count<T>> names{};
  for_each_field<T>([&](auto i, const auto& f) { names[i] = f.name; });
  return names;
}

template <class T>
int field_index(std::string_view key) {
  static constexpr auto names = field_names<T>();
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == key) return static_cast<int>(k);
  }
  return -1;
}

template <class T>
constexpr bool deny_unknown_fields() {
  if constexpr (requires { Record<T>::deny_unknown_fields; }) {
    return Record<T>::deny_unknown_fields;
  } else {
    return false;
  }
}

// How a record is named in errors: "struct Entry", or, for the fields of a
// struct variant read from JSON text, "struct variant EntryType::Genesis".
struct Shape {
  std::string_view record;
  std::string_view enumeration;  // empty for plain records

  std::string expecting() const;
  std::string with_length(std::size_t fields) const;
};

template <class S, class F>
bool read_field(S& s, const F& f, typename F::Type& member) {
  if constexpr (F::optional) {
    JsonKind k;
    if (!s.peek(k)) return false;
    if (k == JsonKind::Null) {
      member.reset();
      return s.read_null();
    }
    member.emplace();
    return f.codec.read(s, *member);
  } else {
    return f.codec.read(s, member);
  }
}

template <class W, class F>
void write_field(W& w, const F& f, const typename F::Type& member) {
  if constexpr (F::optional) {
    if (!member) {
      if (f.omit_if_none) return;
      w.key(f.name);
      w.null();
      return;
    }
    w.key(f.name);
    f.codec.write(w, *member);
  } else {
    if constexpr (requires { member.empty(); }) {
      if (f.omit_if_empty && member.empty()) return;
    }
    w.key(f.name);
    f.codec.write(w, member);
  }
}

template <class T, class S>
bool read_fields_object(S& s, T& out) {
  constexpr std::size_t n = field_count<T>;
  if (!s.begin_object()) return false;
  std::bitset<n> seen;
  std::string_view key;
  while (true) {
    const Next nx = s.next_key(key);
    if (nx == Next::End) break;
    if (nx == Next::Fail) return false;
    const int idx = field_index<T>(key);
    if (idx < 0) {
      if constexpr (deny_unknown_fields<T>()) {
        static constexpr auto names = field_names<T>();
        return s.fail(msg_unknown_field(key, names));
      }
      if (!s.skip_value()) return false;
      continue;
    }
    if (seen[static_cast<std::size_t>(idx)]) return s.fail(msg_duplicate_field(key));
    seen[static_cast<std::size_t>(idx)] = true;
    bool ok = true;
    for_each_field<T>([&](auto i, const auto& f) {
      if (static_cast<int>(decltype(i)::value) == idx) ok = read_field(s, f, out.*(f.member));
    });
    if (!ok) return false;
  }
  bool ok = true;
  for_each_field<T>([&](auto i, const auto& f) {
    if (!ok || seen[i]) return;
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (F::optional) {
      (out.*(f.member)).reset();
    } else if (f.has_default) {
      out.*(f.member) = typename F::Type{};
    } else {
      ok = s.fail(msg_missing_field(f.name));
    }
  });
  return ok;
}

template <class T, class S>
bool read_fields_array(S& s, T& out, const Shape& shape) {
  constexpr std::size_t n = field_count<T>;
  if (!s.begin_array()) return false;
  bool ended = false;
  bool ok = true;
  for_each_field<T>([&](auto i, const auto& f) {
    if (!ok) return;
    if (!ended) {
      const Next nx = s.next_element();
      if (nx == Next::Fail) {
        ok = false;
        return;
      }
      if (nx == Next::Item) {
        ok = read_field(s, f, out.*(f.member));
        return;
      }
      ended = true;
    }
    using F = std::remove_cvref_t<decltype(f)>;
    if (f.has_default) {
      out.*(f.member) = typename F::Type{};
    } else {
      ok = s.fail(msg_invalid_length(decltype(i)::value, shape.with_length(n)));
    }
  });
  if (!ok) return false;
  return ended || s.finish_array();
}

// A record in its object or array form.
template <class T, class S>
bool read_record(S& s, T& out, const Shape& shape) {
  JsonKind k;
  if (!s.peek(k)) return false;
  if (k == JsonKind::Object) return read_fields_object(s, out);
  if (k == JsonKind::Array) return read_fields_array(s, out, shape);
  return fail_invalid_type(s, shape.expecting());
}

template <class W, class T>
void write_fields(W& w, const T& v) {
  w.begin_object();
  for_each_field<T>([&](auto, const auto& f) { write_field(w, f, v.*(f.member)); });
  w.end_object();
}

template <HasRecord T>
struct ValueCodec<T> {
  template <class S>
  static bool read(S& s, T& v) {
    return read_record(s, v, Shape{Record<T>::name, {}});
  }
  template <class W>
  static void write(W& w, const T& v) {
    write_fields(w, v);
  }
};

// ------------------------------------------------------------------ enums

enum class VariantKind : std::uint8_t {
  Unit,     // written as its name
  Struct,   // fields, written as {name: {fields}}; the alternative has a Record
  Newtype,  // carries one value in its own form, written as {name: value}
};

struct VariantSpec {
  std::string_view name;
  VariantKind kind;
};

constexpr VariantSpec unit_variant(std::string_view name) { return {name, VariantKind::Unit}; }
constexpr VariantSpec struct_variant(std::string_view name) { return {name, VariantKind::Struct}; }
constexpr VariantSpec newtype_variant(std::string_view name) {
  return {name, VariantKind::Newtype};
}

// How a struct variant's fields are stored in its alternative: inline by
// default; a holder type (a box keeping a large variant out of line)
// specialises this with its inner record.
template <class Alt>
struct Stored {
  using type = Alt;
  static const Alt& get(const Alt& a) { return a; }
  static Alt make(Alt&& fields) { return std::move(fields); }
};

template <class T>
constexpr std::size_t variant_count = Enum<T>::variants.size();

template <class T>
constexpr auto variant_names() {
  std::array<std::string_view, variant_count<T>> names{};
  for (std::size_t k = 0; k < names.size(); ++k) names[k] = Enum<T>::variants[k].name;
  return names;
}

// Index of the variant named `name`, or a failure listing the variant names.
template <class T, class S>
bool name_variant(S& s, std::string_view name, std::size_t& idx) {
  static constexpr auto names = variant_names<T>();
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == name) {
      idx = k;
      return true;
    }
  }
  return s.fail(msg_unknown_variant(name, names));
}

template <class T>
constexpr bool is_unit_enum = std::is_enum_v<T>;

template <class T, std::size_t I>
using alternative_t = std::variant_alternative_t<I, decltype(std::declval<T&>().value)>;

template <class T, class F>
void with_variant_index(std::size_t idx, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((idx == I ? (f(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
  }(std::make_index_sequence<variant_count<T>>{});
}

template <class T, std::size_t I, class S>
bool read_variant_content(S& s, T& out) {
  constexpr VariantSpec info = Enum<T>::variants[I];
  if constexpr (info.kind == VariantKind::Unit) {
    JsonKind k;
    if (!s.peek(k)) return false;
    if (k != JsonKind::Null) return fail_invalid_type(s, "unit");
    if (!s.read_null()) return false;
    if constexpr (is_unit_enum<T>) {
      out = static_cast<T>(I);
    } else {
      out.value.template emplace<I>();
    }
    return true;
  } else if constexpr (info.kind == VariantKind::Struct) {
    using Alt = alternative_t<T, I>;
    using Fields = typename Stored<Alt>::type;
    const Shape shape{info.name, Enum<T>::name};
    JsonKind k;
    if (!s.peek(k)) return false;
    Fields fields{};
    bool ok;
    if (k == JsonKind::Object) {
      ok = read_fields_object<Fields>(s, fields);
    } else if constexpr (S::is_text) {
      if (k != JsonKind::Array) return fail_invalid_type(s, shape.expecting());
      ok = read_fields_array<Fields>(s, fields, shape);
    } else {
      return fail_invalid_type(s, "struct variant");
    }
    if (ok) out.value.template emplace<I>(Stored<Alt>::make(std::move(fields)));
    return ok;
  } else {
    using Alt = alternative_t<T, I>;
    auto& alt = out.value.template emplace<I>();
    return ValueCodec<Alt>::read(s, alt);
  }
}

template <class T, class S>
bool read_enum(S& s, T& out) {
  JsonKind k;
  if (!s.peek(k)) return false;
  std::size_t idx = 0;
  if (k == JsonKind::String) {
    std::string_view name;
    if (!s.read_str(name)) return false;
    if (!name_variant<T>(s, name, idx)) return false;
    const VariantKind kind = Enum<T>::variants[idx].kind;
    if (kind != VariantKind::Unit) {
      return s.fail(msg_invalid_type(Unexpected::unit_variant(), kind == VariantKind::Struct
                                                                     ? "struct variant"
                                                                     : "newtype variant"));
    }
    with_variant_index<T>(idx, [&](auto i) {
      if constexpr (Enum<T>::variants[decltype(i)::value].kind == VariantKind::Unit) {
        if constexpr (is_unit_enum<T>) {
          out = static_cast<T>(decltype(i)::value);
        } else {
          out.value.template emplace<decltype(i)::value>();
        }
      }
    });
    return true;
  }
  if (k != JsonKind::Object) {
    if constexpr (S::is_text) {
      return s.fail_at_next("expected value");
    } else {
      return fail_invalid_type(s, "string or map");
    }
  }
  if constexpr (!S::is_text) {
    if (s.current().size() != 1) {
      return s.fail(msg_invalid_value(Unexpected::map(), "map with a single key"));
    }
  }
  if (!s.begin_object()) return false;
  std::string_view name;
  const Next nx = s.next_key(name);
  if (nx == Next::Fail) return false;
  if (nx == Next::End) return s.fail_at_next("expected value");
  if (!name_variant<T>(s, name, idx)) return false;
  bool ok = false;
  with_variant_index<T>(idx, [&](auto i) { ok = read_variant_content<T, decltype(i)::value>(s, out); });
  return ok && s.close_enum_object();
}

template <class W, class T>
void write_enum(W& w, const T& v) {
  if constexpr (is_unit_enum<T>) {
    w.string(Enum<T>::variants[static_cast<std::size_t>(v)].name);
  } else {
    with_variant_index<T>(v.value.index(), [&](auto i) {
      constexpr VariantSpec info = Enum<T>::variants[decltype(i)::value];
      const auto& alt = std::get<decltype(i)::value>(v.value);
      if constexpr (info.kind == VariantKind::Unit) {
        w.string(info.name);
      } else {
        w.begin_object();
        w.key(info.name);
        if constexpr (info.kind == VariantKind::Struct) {
          write_fields(w, Stored<std::remove_cvref_t<decltype(alt)>>::get(alt));
        } else {
          ValueCodec<std::remove_cvref_t<decltype(alt)>>::write(w, alt);
        }
        w.end_object();
      }
    });
  }
}

template <HasEnum T>
struct ValueCodec<T> {
  template <class S>
  static bool read(S& s, T& v) {
    return read_enum(s, v);
  }
  template <class W>
  static void write(W& w, const T& v) {
    write_enum(w, v);
  }
};

// The name of the variant a value holds.
template <HasEnum T>
std::string_view variant_name(const T& v) {
  if constexpr (is_unit_enum<T>) {
    return Enum<T>::variants[static_cast<std::size_t>(v)].name;
  } else {
    return Enum<T>::variants[v.value.index()].name;
  }
}

// ------------------------------------------------------------------ entry points

template <class T, class C = Auto>
std::expected<T, ReadError> read_json_text(std::string_view text, C codec = {}) {
  TextSource src(text);
  T out{};
  if (!codec.read(src, out) || !src.finish()) return std::unexpected(src.take_error());
  return out;
}

template <class T, class C = Auto>
std::expected<T, ReadError> read_json_value(const nlohmann::json& value, C codec = {}) {
  ValueSource src(value);
  T out{};
  if (!codec.read(src, out)) return std::unexpected(src.take_error());
  return out;
}

template <class T, class C = Auto>
std::string write_json_text(const T& v, C codec = {}) {
  std::string out;
  TextWriter w(out);
  codec.write(w, v);
  return out;
}

template <class T, class C = Auto>
void append_record_text(std::string& out, const T& v, C codec = {}) {
  TextWriter w(out);
  codec.write(w, v);
}

template <class T, class C = Auto>
nlohmann::json write_json_value(const T& v, C codec = {}) {
  ValueWriter w;
  codec.write(w, v);
  return w.take();
}

}  // namespace kelvarn::core::json
