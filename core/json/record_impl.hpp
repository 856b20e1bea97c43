/*
 * Turns the compile-time field and variant tables declared as Record<T>, Enum<T> and Tagged<T>
 * into plain functions and constexpr tables of function pointers. The type-erased readers and
 * writers take a void* record and walk those tables. ValueCodec<T> picks the record, enumeration
 * or tagged form at compile time. An enumeration is read either as a bare name or as a single-key
 * map, and the runtime variant index is turned into a compile-time one through with_index. A
 * tagged value is read in two steps: the value is buffered until the tag is found, and the rest is
 * then replayed as the chosen variant's fields. Writing uses the same tables, in declaration order
 * or in a copy sorted by name.
 */
#pragma once
// The generic readers and writers of records and enumerations. Only the unit
// that defines a record's codecs includes this header, and instantiates them
// there, inside namespace kelvarn::core::json:
//
//   template struct ValueCodec<PayloadRef>;
//
// Every other unit calls those codecs as plain functions, so each record is
// compiled once and nested records stop the instantiation at their own
// boundary.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/json/record.hpp"
#include "core/json/tagged.hpp"

namespace kelvarn::core::json {

// ------------------------------------------------------------------ fields

template <class F>
bool read_field(Source& s, const F& f, typename F::Type& member) {
  // A JSON null resets the optional member and consumes the null. Any other value is read into a
  // freshly emplaced value, so the field's codec always writes into a live object.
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

// The plain functions behind field I of record T (FieldOps).
template <class T, std::size_t I>
struct FieldThunks {
  // field() is the I-th entry of the record's field tuple. F is its type, which carries the member
  // pointer, the member Type and the optional flag as static members.
  static constexpr const auto& field() { return std::get<I>(Record<T>::fields); }
  using F = std::remove_cvref_t<decltype(std::get<I>(Record<T>::fields))>;

  // Each thunk takes void* so that it fits the type-erased ops tables. The caller must pass a
  // pointer to a T.
  static bool read(Source& s, void* record) {
    return read_field(s, field(), static_cast<T*>(record)->*(F::member));
  }
  static void write(Writer& w, const void* record) {
    const auto& member = static_cast<const T*>(record)->*(F::member);
    if constexpr (F::optional) {
      // An absent optional is written as null here. Whether the key is emitted at all is decided
      // separately by written().
      if (!member) {
        w.null();
        return;
      }
      field().codec.write(w, *member);
    } else {
      field().codec.write(w, member);
    }
  }
  // Decides whether a key is emitted. An empty optional is kept unless omit_if_none is set. A
  // member that has empty() is dropped only when omit_if_empty is set and it is empty. Any other
  // member is always written.
  static bool written(const void* record) {
    const auto& member = static_cast<const T*>(record)->*(F::member);
    if constexpr (F::optional) {
      return member.has_value() || !field().omit_if_none;
    } else if constexpr (requires { member.empty(); }) {
      return !(field().omit_if_empty && member.empty());
    } else {
      return true;
    }
  }
  // Resets the member to a value-initialised Type, for example 0 for an integer or nullopt for an
  // optional.
  static void clear(void* record) { static_cast<T*>(record)->*(F::member) = typename F::Type{}; }
};

template <class T>
inline constexpr auto field_read_ops = []<std::size_t... I>(std::index_sequence<I...>) {
  // One entry per field, in declaration order, built at compile time. The 64-field cap is checked
  // here, before any table is formed.
  static_assert(sizeof...(I) <= 64, "a record has at most 64 fields");
  return std::array<FieldReadOps, sizeof...(I)>{FieldReadOps{
      FieldThunks<T, I>::field().name, FieldThunks<T, I>::field().has_default,
      FieldThunks<T, I>::F::optional, &FieldThunks<T, I>::read, &FieldThunks<T, I>::clear}...};
}(std::make_index_sequence<field_count<T>>{});

template <class T>
inline constexpr auto field_write_ops = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<FieldWriteOps, sizeof...(I)>{FieldWriteOps{
      FieldThunks<T, I>::field().name, &FieldThunks<T, I>::write, &FieldThunks<T, I>::written}...};
}(std::make_index_sequence<field_count<T>>{});

// The same table sorted by field name. Distinct names are required: a value
// rendering would keep only one of two equal keys.
template <class T>
inline constexpr auto field_write_ops_by_name = [] {
  // Sorting compares the names as string_views, so the order is bytewise: "Beta" and "_figures"
  // come before "a", and "a" comes before "ab".
  auto ops = field_write_ops<T>;
  std::ranges::sort(ops, {}, &FieldWriteOps::name);
  return ops;
}();

template <class T>
constexpr RecordWriteOps record_write_ops() {
  constexpr const auto& by_name = field_write_ops_by_name<T>;
  // Equal names would sit next to each other once the table is sorted, so one adjacent_find on the
  // sorted table finds any duplicate.
  static_assert(std::ranges::adjacent_find(by_name, {}, &FieldWriteOps::name) == by_name.end(),
                "a record's field names are distinct");
  // Both tables hold the same entries: the declared order serves plain text and the sorted one
  // serves sorted keys.
  return RecordWriteOps{field_write_ops<T>, by_name};
}

template <class T>
constexpr RecordReadOps record_ops() {
  return RecordReadOps{field_read_ops<T>, deny_unknown_fields<T>()};
}

// These typed overloads only bind a record to its ops and forward to the void* routines.
template <class T>
bool read_fields_object(Source& s, T& out) {
  return read_fields_object(s, &out, record_ops<T>());
}

template <class T>
bool read_fields_array(Source& s, T& out, const Shape& shape) {
  return read_fields_array(s, &out, record_ops<T>(), shape);
}

template <class T>
bool read_record(Source& s, T& out, const Shape& shape) {
  return read_record(s, &out, record_ops<T>(), shape);
}

template <class T>
void write_fields(Writer& w, const T& v) {
  write_fields(w, &v, record_write_ops<T>());
}

// ------------------------------------------------------------------ enums

template <class T>
constexpr auto variant_names() {
  // Names are copied in table order, so a position in the returned array is the variant index.
  std::array<std::string_view, variant_count<T>> names{};
  for (std::size_t k = 0; k < names.size(); ++k) names[k] = Enum<T>::variants[k].name;
  return names;
}

// Index of the variant named `name`, or a failure listing the variant names.
template <class T>
bool name_variant(Source& s, std::string_view name, std::size_t& idx) {
  // Static, so the array is built once per T and the views handed to find_variant outlive the
  // call.
  static constexpr auto names = variant_names<T>();
  return find_variant(s, name, names, idx);
}

template <std::size_t N, class F>
void with_index(std::size_t idx, F&& f) {
  // The || fold stops at the first match, so only the alternative with I == idx calls f, with a
  // compile-time constant. With N=3 and idx=1, I=0 yields false and I=1 calls
  // f(integral_constant<1>). An idx of N or more calls nothing.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((idx == I ? (f(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
  }
  (std::make_index_sequence<N>{});
}

template <class T, std::size_t I>
bool read_variant_content(Source& s, T& out) {
  constexpr VariantSpec info = Enum<T>::variants[I];
  // The content of a unit variant must be null: {"Red":null} reads, while {"Red":1} fails with
  // "expected unit".
  if constexpr (info.kind == VariantKind::Unit) {
    JsonKind k;
    if (!s.peek(k)) return false;
    if (k != JsonKind::Null) return fail_invalid_type(s, "unit");
    if (!s.read_null()) return false;
    // For a plain C++ enumeration, the variant index is the enumerator's value.
    if constexpr (is_unit_enum<T>) {
      out = static_cast<T>(I);
    } else {
      out.value.template emplace<I>();
    }
    return true;
  } else if constexpr (info.kind == VariantKind::Struct) {
    using Alt = alternative_t<T, I>;
    using Fields = typename Stored<Alt>::type;
    // Gives messages such as "struct variant Color::Mix with 1 element".
    const Shape shape{info.name, Enum<T>::name};
    JsonKind k;
    if (!s.peek(k)) return false;
    // The fields are read into a temporary and emplaced only on success, so a failed read leaves
    // out's alternative unchanged.
    Fields fields{};
    bool ok;
    if (k == JsonKind::Object) {
      ok = read_fields_object<Fields>(s, fields);
    } else if (s.is_text()) {
      if (k != JsonKind::Array) return fail_invalid_type(s, shape.expecting());
      ok = read_fields_array<Fields>(s, fields, shape);
    } else {
      return fail_invalid_type(s, "struct variant");
    }
    if (ok) out.value.template emplace<I>(Stored<Alt>::make(std::move(fields)));
    return ok;
  } else {
    using Alt = alternative_t<T, I>;
    // A newtype alternative is default-constructed in place and then read into directly.
    auto& alt = out.value.template emplace<I>();
    return ValueCodec<Alt>::read(s, alt);
  }
}

template <class T>
bool read_enum(Source& s, T& out) {
  static_assert(enum_table_matches<T>(), "the variant table does not match the variant");
  JsonKind k;
  if (!s.peek(k)) return false;
  std::size_t idx = 0;
  // A bare name can select only a unit variant. For example, "Mix" fails as "unit variant,
  // expected struct variant".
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
    // The kind check above already refused non-unit variants. The inner if constexpr only keeps
    // those alternatives from being compiled into an emplace.
    with_index<variant_count<T>>(idx, [&](auto i) {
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
  // Anything other than a string or an object is refused. Text reports "expected value" at the
  // value's position, while a JSON value reports an invalid type.
  if (k != JsonKind::Object) {
    if (s.is_text()) return s.fail_at_next("expected value");
    return fail_invalid_type(s, "string or map");
  }
  // A JSON value must have exactly one member before it is opened. With text, a second key is
  // found by close_enum_object after the content has been read.
  if (!s.is_text() && !s.single_member()) {
    return s.fail(msg_invalid_value(Unexpected::map(), "map with a single key"));
  }
  if (!s.begin_object()) return false;
  std::string_view name;
  const Next nx = s.next_key(name);
  if (nx == Next::Fail) return false;
  // An empty object has no variant name to read.
  if (nx == Next::End) return s.fail_at_next("expected value");
  if (!name_variant<T>(s, name, idx)) return false;
  bool ok = false;
  with_index<variant_count<T>>(
      idx, [&](auto i) { ok = read_variant_content<T, decltype(i)::value>(s, out); });
  // The object is closed only after the content has been read successfully.
  return ok && s.close_enum_object();
}

// A unit variant as its name; any other as a one-pair map from its name to
// its fields or its value.
template <class T>
void write_enum(Writer& w, const T& v) {
  static_assert(enum_table_matches<T>(), "the variant table does not match the variant");
  if constexpr (is_unit_enum<T>) {
    w.string(Enum<T>::variants[static_cast<std::size_t>(v)].name);
  } else {
    with_index<variant_count<T>>(v.value.index(), [&](auto i) {
      constexpr VariantSpec info = Enum<T>::variants[decltype(i)::value];
      const auto& alt = std::get<decltype(i)::value>(v.value);
      using Alt = std::remove_cvref_t<decltype(alt)>;
      if constexpr (info.kind == VariantKind::Unit) {
        w.string(info.name);
      } else {
        // Every non-unit variant is written as a one-pair map from its name to its content.
        w.begin_map(1);
        w.key(info.name);
        if constexpr (info.kind == VariantKind::Struct) {
          // Stored<Alt>::get yields the record that holds the struct variant's fields.
          write_fields(w, Stored<Alt>::get(alt));
        } else {
          ValueCodec<Alt>::write(w, alt);
        }
        w.end_map();
      }
    });
  }
}

// ------------------------------------------------------------------ tagged

// Two phases (tagged.hpp): the tag is found while the rest of the value is
// set aside, then the rest is read as the named variant's fields.
template <class T>
bool read_tagged(Source& s, T& out) {
  static_assert(tagged_table_matches<T>(), "the variant table does not match the variant");
  // Holds the value without its tag, once read_tag_phase has found which variant it names.
  Content rest;
  std::size_t idx = 0;
  if (!read_tag_phase(s, Tagged<T>::tag, Tagged<T>::name, Tagged<T>::variants, idx, rest)) {
    return false;
  }
  // Reading the buffer through a ContentSource lets the record field readers run unchanged.
  ContentSource content(rest);
  bool ok = false;
  with_index<Tagged<T>::variants.size()>(idx, [&](auto i) {
    constexpr std::size_t I = decltype(i)::value;
    auto& alt = out.value.template emplace<I>();
    if (rest.kind == JsonKind::Object) {
      ok = read_fields_object(content, alt);
    } else {
      ok = read_fields_array(content, alt, Shape{Tagged<T>::variants[I], Tagged<T>::name});
    }
  });
  // The error from the buffered source is moved into s, so the caller sees the failure on the
  // source it passed.
  if (!ok) return s.fail(content.take_error().message);
  return true;
}

// The tag first, then the variant's fields in declaration order; with sorted
// keys, the tag and the fields by name.
template <class T>
void write_tagged(Writer& w, const T& v) {
  static_assert(tagged_table_matches<T>(), "the variant table does not match the variant");
  with_index<Tagged<T>::variants.size()>(v.value.index(), [&](auto i) {
    constexpr std::size_t I = decltype(i)::value;
    const auto& alt = std::get<I>(v.value);
    using Alt = std::remove_cvref_t<decltype(alt)>;
    // A field named like the tag would give two equal keys in the output.
    static_assert(std::ranges::find(field_write_ops<Alt>, Tagged<T>::tag, &FieldWriteOps::name) ==
                      field_write_ops<Alt>.end(),
                  "no field of a tagged variant is named as the tag");
    // The tag name and both field tables are passed so that, with sorted keys, the tag can be
    // placed among the fields by name.
    write_tagged_fields(w, Tagged<T>::tag, Tagged<T>::variants[I], &alt, record_write_ops<Alt>());
  });
}

// ------------------------------------------------------------------ codecs

template <class T>
bool ValueCodec<T>::read(Source& s, T& v) {
  // If a type declares more than one table, Record wins over Enum, and Enum wins over Tagged.
  if constexpr (HasRecord<T>) {
    return read_record(s, v, Shape{Record<T>::name, {}});
  } else if constexpr (HasEnum<T>) {
    return read_enum(s, v);
  } else {
    static_assert(HasTagged<T>, "declare Record<T>, Enum<T> or Tagged<T>, or a ValueCodec<T>");
    return read_tagged(s, v);
  }
}

template <class T>
void ValueCodec<T>::write(Writer& w, const T& v) {
  if constexpr (HasRecord<T>) {
    write_fields(w, v);
  } else if constexpr (HasEnum<T>) {
    write_enum(w, v);
  } else {
    static_assert(HasTagged<T>, "declare Record<T>, Enum<T> or Tagged<T>, or a ValueCodec<T>");
    write_tagged(w, v);
  }
}

}  // namespace kelvarn::core::json
