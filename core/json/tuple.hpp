#pragma once
// Tuples (std::pair, std::tuple) as JSON arrays of exactly their size, each
// element read and written by its own codec; "a tuple of size {}".

#include <cstddef>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/json/record.hpp"

namespace kelvarn::core::json {

template <class... Codecs>
struct TupleCodec {
  std::tuple<Codecs...> codecs{};

  static std::string expecting() { return fmt::format("a tuple of size {}", sizeof...(Codecs)); }

  template <class Tup>
  bool read(Source& s, Tup& v) const {
    static_assert(std::tuple_size_v<Tup> == sizeof...(Codecs));
    JsonKind k;
    if (!s.peek(k)) return false;
    if (k != JsonKind::Array) return fail_invalid_type(s, expecting());
    if (!s.begin_array()) return false;
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((ok = ok && read_element<I>(s, v)), ...);
    }
    (std::index_sequence_for<Codecs...>{});
    // An array that ends early fails inside read_element; one that goes on
    // fails here as any over-long array does.
    return ok && s.finish_array();
  }

  template <class Tup>
  void write(Writer& w, const Tup& v) const {
    w.begin_array(sizeof...(Codecs));
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (std::get<I>(codecs).write(w, std::get<I>(v)), ...);
    }
    (std::index_sequence_for<Codecs...>{});
    w.end_array();
  }

 private:
  template <std::size_t I, class Tup>
  bool read_element(Source& s, Tup& v) const {
    const Next nx = s.next_element();
    if (nx == Next::Fail) return false;
    if (nx == Next::End) return s.fail(msg_invalid_length(I, expecting()));
    return std::get<I>(codecs).read(s, std::get<I>(v));
  }
};

}  // namespace kelvarn::core::json
