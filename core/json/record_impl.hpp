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

#include <bitset>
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

// Whether a field appears in written forms: absent or empty values of fields
// marked so are left out.
template <class F>
bool field_written(const F& f, const typename F::Type& member) {
  if constexpr (F::optional) {
    return member.has_value() || !f.omit_if_none;
  } else if constexpr (requires { member.empty(); }) {
    return !(f.omit_if_empty && member.empty());
  } else {
    return true;
  }
}

template <class F>
void write_field(Writer& w, const F& f, const typename F::Type& member) {
  if (!field_written(f, member)) return;
  w.field(f.name);
  if constexpr (F::optional) {
    if (!member) {
      w.null();
      return;
    }
    f.codec.write(w, *member);
  } else {
    f.codec.write(w, member);
  }
}

template <class T>
std::size_t written_field_count(const T& v) {
  std::size_t n = 0;
  for_each_field<T>([&](auto, const auto& f) { n += field_written(f, v.*(f.member)) ? 1 : 0; });
  return n;
}

template <class T>
bool read_fields_object(Source& s, T& out) {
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

template <class T>
bool read_fields_array(Source& s, T& out, const Shape& shape) {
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
template <class T>
bool read_record(Source& s, T& out, const Shape& shape) {
  JsonKind k;
  if (!s.peek(k)) return false;
  if (k == JsonKind::Object) return read_fields_object(s, out);
  if (k == JsonKind::Array) return read_fields_array(s, out, shape);
  return fail_invalid_type(s, shape.expecting());
}

template <class T>
void write_fields(Writer& w, const T& v) {
  w.begin_record(written_field_count(v));
  for_each_field<T>([&](auto, const auto& f) { write_field(w, f, v.*(f.member)); });
  w.end_record();
}

// ------------------------------------------------------------------ enums

template <class T>
constexpr auto variant_names() {
  std::array<std::string_view, variant_count<T>> names{};
  for (std::size_t k = 0; k < names.size(); ++k) names[k] = Enum<T>::variants[k].name;
  return names;
}

// Index of the variant named `name`, or a failure listing the variant names.
template <class T>
bool name_variant(Source& s, std::string_view name, std::size_t& idx) {
  static constexpr auto names = variant_names<T>();
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == name) {
      idx = k;
      return true;
    }
  }
  return s.fail(msg_unknown_variant(name, names));
}

template <std::size_t N, class F>
void with_index(std::size_t idx, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((idx == I ? (f(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
  }
  (std::make_index_sequence<N>{});
}

template <class T, std::size_t I>
bool read_variant_content(Source& s, T& out) {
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
  if (k != JsonKind::Object) {
    if (s.is_text()) return s.fail_at_next("expected value");
    return fail_invalid_type(s, "string or map");
  }
  if (!s.is_text() && !s.single_member()) {
    return s.fail(msg_invalid_value(Unexpected::map(), "map with a single key"));
  }
  if (!s.begin_object()) return false;
  std::string_view name;
  const Next nx = s.next_key(name);
  if (nx == Next::Fail) return false;
  if (nx == Next::End) return s.fail_at_next("expected value");
  if (!name_variant<T>(s, name, idx)) return false;
  bool ok = false;
  with_index<variant_count<T>>(
      idx, [&](auto i) { ok = read_variant_content<T, decltype(i)::value>(s, out); });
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
        w.begin_map(1);
        w.key(info.name);
        if constexpr (info.kind == VariantKind::Struct) {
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
  Content rest;
  std::size_t idx = 0;
  if (!read_tag_phase(s, Tagged<T>::tag, Tagged<T>::name, Tagged<T>::variants, idx, rest)) {
    return false;
  }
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
  if (!ok) return s.fail(content.take_error().message);
  return true;
}

// The tag first, then the variant's fields in declaration order.
template <class T>
void write_tagged(Writer& w, const T& v) {
  static_assert(tagged_table_matches<T>(), "the variant table does not match the variant");
  with_index<Tagged<T>::variants.size()>(v.value.index(), [&](auto i) {
    constexpr std::size_t I = decltype(i)::value;
    const auto& alt = std::get<I>(v.value);
    w.begin_record(written_field_count(alt) + 1);
    w.field(Tagged<T>::tag);
    w.string(Tagged<T>::variants[I]);
    for_each_field<std::remove_cvref_t<decltype(alt)>>(
        [&](auto, const auto& f) { write_field(w, f, alt.*(f.member)); });
    w.end_record();
  });
}

// ------------------------------------------------------------------ codecs

template <class T>
bool ValueCodec<T>::read(Source& s, T& v) {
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
