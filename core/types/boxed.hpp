#pragma once
// Boxed<T>: an immutable value held out of line and shared between copies.
// Large, rarely present parts of an entry (a moment, a spine configuration, a
// usage summary) live behind one, so that every entry stays small and copying
// an entry never copies them.

#include <memory>

#include "core/json/record.hpp"

namespace kelvarn::core {

template <class T>
class Boxed {
 public:
  // The default value is one shared instance.
  Boxed() : p_(default_instance()) {}
  Boxed(T value) : p_(std::make_shared<const T>(std::move(value))) {}

  const T& get() const { return *p_; }
  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) { return a.p_ == b.p_ || *a.p_ == *b.p_; }

 private:
  static const std::shared_ptr<const T>& default_instance() {
    static const std::shared_ptr<const T> d = std::make_shared<const T>();
    return d;
  }
  std::shared_ptr<const T> p_;
};

}  // namespace kelvarn::core

namespace kelvarn::core::json {

// A struct variant may keep its fields in a box.
template <class T>
struct Stored<Boxed<T>> {
  using type = T;
  static const T& get(const Boxed<T>& b) { return *b; }
  static Boxed<T> make(T&& fields) { return Boxed<T>(std::move(fields)); }
};

// A boxed value has the form of the value it holds.
template <class T>
struct ValueCodec<Boxed<T>> {
  static bool read(Source& s, Boxed<T>& b) {
    T v{};
    if (!ValueCodec<T>::read(s, v)) return false;
    b = Boxed<T>(std::move(v));
    return true;
  }
  static void write(Writer& w, const Boxed<T>& b) { ValueCodec<T>::write(w, *b); }
};

}  // namespace kelvarn::core::json
