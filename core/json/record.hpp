#pragma once
// The record-form machinery. A record declares its fields once, as a table in
// declaration order (Record<T>); an enumeration declares its variants once
// (Enum<T>, or Tagged<T> for a variant named under a tag key). From those
// tables generic code derives every form of the record: read from JSON text or
// a JSON value (one reader over the Source interface), written as JSON text, a
// JSON value or the canonical MessagePack form (one writer over the Writer
// interface). The field rules (object or array form, skipped unknown keys,
// defaults, missing and repeated fields, every error text) live here and in
// record_impl.hpp, and nowhere else.
//
// Declaring a record:
//
//   // header, beside the struct
//   template <> struct Record<PayloadRef> {
//     static constexpr std::string_view name = "PayloadRef";
//     static constexpr auto fields = std::tuple{
//         field<&PayloadRef::hash>("hash", plain_hash),  // a codec other than the default
//         field<&PayloadRef::size>("size"),
//         field<&PayloadRef::mime_type>("mime_type"),    // optional: null when absent
//     };
//   };
//
//   // and after it, in the header: compiled elsewhere, not in every unit
//   extern template struct ValueCodec<PayloadRef>;
//
//   // the record's .cpp: its reader and writer, compiled once, here
//   #include "core/json/record_impl.hpp"
//   namespace kelvarn::core::json {
//   template struct ValueCodec<PayloadRef>;
//   }
//
// A record that is only ever written instantiates just its writer:
//   template void ValueCodec<Spine>::write(Writer&, const Spine&);
//
// Every other unit calls ValueCodec<PayloadRef>::read / ::write (or the entry
// points at the end of this file) as plain functions; a record whose header
// lacks the extern line is compiled again in every unit that includes
// record_impl.hpp. Field options:
// .defaulted() (an absent key or a short array form gives the type's default
// value), .skip_if_none() / .skip_if_empty() (left out of written forms).
// Enumerations declare Enum<T> (`name`, `variants`) or Tagged<T> (`name`,
// `tag`, `variants`) the same way; the struct variants' fields are records
// without a `name`, compiled with their enumeration.

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/errors.hpp"
#include "core/json/nlohmann.hpp"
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

// Specialise Tagged<T> with `name` (the enumeration's name), `tag` (the tag
// key) and `variants` (an array of variant names in declaration order). T is a
// struct whose member `value` is a std::variant whose alternatives follow
// `variants`; each alternative declares its fields with a Record.
template <class T>
struct Tagged;

// The codec of a value type. For records and enumerations this primary
// template only declares the two operations: they are defined once, in the
// record's own unit, by an explicit instantiation (record_impl.hpp). Other value
// kinds specialise it below and in the headers that define them.
template <class T>
struct ValueCodec {
  static bool read(Source& s, T& v);
  static void write(Writer& w, const T& v);
};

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
template <class T>
concept HasTagged = requires {
  Tagged<T>::tag;
};

// ------------------------------------------------------------------ codecs

// A codec reads and writes one value kind:
//   bool read(Source&, V&) const;
//   void write(Writer&, const V&) const;

struct Auto {
  template <class V>
  bool read(Source& s, V& v) const {
    return ValueCodec<V>::read(s, v);
  }
  template <class V>
  void write(Writer& w, const V& v) const {
    ValueCodec<V>::write(w, v);
  }
};

// Fails with "invalid type" describing the next value.
bool fail_invalid_type(Source& s, std::string_view expected);

// An unsigned integer up to `max`, or a signed one within [min, max];
// `kind_name` names the kind in errors ("u8", "i64", ...).
bool read_unsigned(Source& s, std::uint64_t max, std::string_view kind_name, std::uint64_t& out);
bool read_signed(Source& s, std::int64_t min, std::int64_t max, std::string_view kind_name,
                 std::int64_t& out);

// A string, viewed until the next read.
bool read_text(Source& s, std::string_view& out);

// Unsigned integers of a given width; the name is the one shown in errors.
template <class U>
struct UnsignedCodec {
  std::string_view kind_name;
  bool read(Source& s, U& v) const {
    std::uint64_t x;
    if (!read_unsigned(s, std::numeric_limits<U>::max(), kind_name, x)) return false;
    v = static_cast<U>(x);
    return true;
  }
  void write(Writer& w, const U& v) const { w.u64(v); }
};

// The unsigned count kind: 64 bits wide, named "usize" in errors.
inline constexpr UnsignedCodec<std::uint64_t> usize{"usize"};

template <>
struct ValueCodec<bool> {
  static bool read(Source& s, bool& v);
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct ValueCodec<std::uint8_t> {
  static bool read(Source& s, std::uint8_t& v);
  static void write(Writer& w, std::uint8_t v) { w.u64(v); }
};
template <>
struct ValueCodec<std::uint16_t> {
  static bool read(Source& s, std::uint16_t& v);
  static void write(Writer& w, std::uint16_t v) { w.u64(v); }
};
template <>
struct ValueCodec<std::uint32_t> {
  static bool read(Source& s, std::uint32_t& v);
  static void write(Writer& w, std::uint32_t v) { w.u64(v); }
};
template <>
struct ValueCodec<std::uint64_t> {
  static bool read(Source& s, std::uint64_t& v);
  static void write(Writer& w, std::uint64_t v) { w.u64(v); }
};

template <>
struct ValueCodec<std::int64_t> {
  static bool read(Source& s, std::int64_t& v);
  static void write(Writer& w, std::int64_t v) { w.i64(v); }
};

template <>
struct ValueCodec<double> {
  static bool read(Source& s, double& v);
  static void write(Writer& w, double v) { w.f64(v); }
};

template <>
struct ValueCodec<std::string> {
  static bool read(Source& s, std::string& v);
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

// Any JSON value, taken and written back unchanged.
template <>
struct ValueCodec<nlohmann::json> {
  static bool read(Source& s, nlohmann::json& v) { return read_any(s, v); }
  static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
};

// Lists: an array in list order; "a sequence".
template <class T, class C = Auto>
struct ListCodec {
  C elem{};
  bool read(Source& s, std::vector<T>& v) const {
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
  void write(Writer& w, const std::vector<T>& v) const {
    w.begin_array(v.size());
    for (const auto& item : v) elem.write(w, item);
    w.end_array();
  }
};

template <class T>
struct ValueCodec<std::vector<T>> {
  static bool read(Source& s, std::vector<T>& v) { return ListCodec<T>{}.read(s, v); }
  static void write(Writer& w, const std::vector<T>& v) { ListCodec<T>{}.write(w, v); }
};

// Maps from text, held in key order: an object; "a map". A key given twice
// keeps its later value. M is any map from std::string to V with clear(),
// insert_or_assign() and iteration over pairs in byte order of the keys
// (written as iterated, also where objects need sorted keys).
template <class V, class C = Auto>
struct MapCodec {
  C elem{};
  template <class M>
  bool read(Source& s, M& m) const {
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
  template <class M>
  void write(Writer& w, const M& m) const {
    w.begin_map(m.size());
    for (const auto& [key, item] : m) {
      w.key(key);
      elem.write(w, item);
    }
    w.end_map();
  }
};

template <class V>
struct ValueCodec<std::map<std::string, V, std::less<>>> {
  static bool read(Source& s, std::map<std::string, V, std::less<>>& m) {
    return MapCodec<V>{}.read(s, m);
  }
  static void write(Writer& w, const std::map<std::string, V, std::less<>>& m) {
    MapCodec<V>{}.write(w, m);
  }
};

// A fixed-length array of bytes (a 32-byte hash in its array form). `expected`
// names the array in "invalid length" errors.
bool read_byte_array(Source& s, std::span<std::uint8_t> out, std::string_view expected);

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

// The fields of a record, seen through plain functions over the record's
// address: the field rules run as ordinary loops over these, so a record's
// table costs a few small functions per field and nothing more. Reading and
// writing have separate tables, so a record that is only written never
// needs readers for its fields.
struct FieldReadOps {
  std::string_view name;
  bool defaulted;  // an absent key or a short array form takes the type's default
  bool optional;   // an absent key reads as none
  bool (*read)(Source& s, void* record);
  void (*clear)(void* record);  // sets the default (none when optional)
};

struct RecordReadOps {
  std::span<const FieldReadOps> fields;
  bool deny_unknown;
};

struct FieldWriteOps {
  std::string_view name;
  void (*write)(Writer& w, const void* record);  // the value, after its name
  bool (*written)(const void* record);            // false when left out of written forms
};

// A record's fields in declaration order, and the same fields sorted by name
// for renderings with sorted keys (Writer::sorted_keys); both tables are
// built at compile time.
struct RecordWriteOps {
  std::span<const FieldWriteOps> declared;
  std::span<const FieldWriteOps> by_name;
};

bool read_fields_object(Source& s, void* out, const RecordReadOps& ops);
bool read_fields_array(Source& s, void* out, const RecordReadOps& ops, const Shape& shape);
// A record in its object or array form.
bool read_record(Source& s, void* out, const RecordReadOps& ops, const Shape& shape);
void write_fields(Writer& w, const void* v, const RecordWriteOps& ops);
// The index of the variant named `name` among `names`, or a failure listing
// them.
bool find_variant(Source& s, std::string_view name, std::span<const std::string_view> names,
                  std::size_t& idx);

// An internally tagged variant: the tag and the variant's name first, then
// its fields; with sorted keys, the tag among the fields by name.
void write_tagged_fields(Writer& w, std::string_view tag, std::string_view name, const void* v,
                         const RecordWriteOps& ops);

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
constexpr bool is_unit_enum = std::is_enum_v<T>;

template <class T>
constexpr std::size_t variant_count = Enum<T>::variants.size();

template <class T, std::size_t I>
using alternative_t = std::variant_alternative_t<I, decltype(std::declval<T&>().value)>;

// A variant table matches its variant: one row per alternative, struct rows
// on alternatives with a field table, unit rows on empty alternatives.
template <class T>
consteval bool enum_table_matches() {
  if constexpr (is_unit_enum<T>) {
    return true;
  } else if constexpr (variant_count<T> != std::variant_size_v<decltype(T::value)>) {
    return false;
  } else {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return ([] {
        using Alt = alternative_t<T, I>;
        constexpr VariantKind kind = Enum<T>::variants[I].kind;
        if constexpr (kind == VariantKind::Struct) {
          return HasRecord<typename Stored<Alt>::type>;
        } else if constexpr (kind == VariantKind::Unit) {
          return std::is_empty_v<Alt>;
        } else {
          return true;
        }
      }() && ...);
    }
    (std::make_index_sequence<variant_count<T>>{});
  }
}

template <class T>
consteval bool tagged_table_matches() {
  if constexpr (Tagged<T>::variants.size() != std::variant_size_v<decltype(T::value)>) {
    return false;
  } else {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return (HasRecord<alternative_t<T, I>> && ...);
    }
    (std::make_index_sequence<Tagged<T>::variants.size()>{});
  }
}

// The name of the variant a value holds.
template <HasEnum T>
std::string_view variant_name(const T& v) {
  static_assert(enum_table_matches<T>(), "the variant table does not match the variant");
  if constexpr (is_unit_enum<T>) {
    return Enum<T>::variants[static_cast<std::size_t>(v)].name;
  } else {
    return Enum<T>::variants[v.value.index()].name;
  }
}
template <HasTagged T>
std::string_view variant_name(const T& v) {
  static_assert(tagged_table_matches<T>(), "the variant table does not match the variant");
  return Tagged<T>::variants[v.value.index()];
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

// Past `limit` bytes the text is counted, not kept (TextWriter): the length
// of the whole text.
template <class T, class C = Auto>
std::size_t append_record_text(std::string& out, const T& v, C codec = {},
                               std::size_t limit = kNoTextLimit) {
  TextWriter w(out, KeyOrder::Declared, limit);
  codec.write(w, v);
  return w.written();
}

// JSON text with every object's members in byte order of their keys: the
// same text as dump(write_json_value(v)), written without building the value
// (JSON-RPC results). A limit as above.
template <class T, class C = Auto>
std::size_t append_record_text_sorted(std::string& out, const T& v, C codec = {},
                                      std::size_t limit = kNoTextLimit) {
  TextWriter w(out, KeyOrder::Sorted, limit);
  codec.write(w, v);
  return w.written();
}

template <class T, class C = Auto>
nlohmann::json write_json_value(const T& v, C codec = {}) {
  ValueWriter w;
  codec.write(w, v);
  return w.take();
}

}  // namespace kelvarn::core::json
