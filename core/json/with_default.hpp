#pragma once
// A field value whose default is not the type's zero value. A defaulted field
// takes a value-initialised value when its key is absent or the array form
// ends before it; wrapping the type carries the wanted default into that
// value. Read and written in the wrapped type's own form.

#include <type_traits>
#include <utility>

#include "core/json/record.hpp"

namespace kelvarn::core::json {

// `Default` is a value convertible to T, or a function returning T.
template <class T, auto Default>
struct WithDefault {
  T value = make_default();

  static T make_default() {
    if constexpr (std::is_invocable_v<decltype(Default)>) {
      return Default();
    } else {
      return T(Default);
    }
  }

  friend bool operator==(const WithDefault&, const WithDefault&) = default;
};

template <class T, auto Default>
struct ValueCodec<WithDefault<T, Default>> {
  static bool read(Source& s, WithDefault<T, Default>& v) {
    return ValueCodec<T>::read(s, v.value);
  }
  static void write(Writer& w, const WithDefault<T, Default>& v) {
    ValueCodec<T>::write(w, v.value);
  }
};

}  // namespace kelvarn::core::json
