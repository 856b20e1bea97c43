#pragma once
// Codecs of the ledger's shared value kinds: 32-byte hashes (hash form and
// plain array form), UUIDs, shared text, byte strings.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/values/flat_map.hpp"
#include "core/values/hash.hpp"
#include "core/values/shared_text.hpp"
#include "core/values/uuid.hpp"

namespace kelvarn::core::json {

inline constexpr std::string_view kHashFormExpecting = "a 32-byte array or 64-character hex string";
inline constexpr std::string_view kPlainHashExpecting = "an array of length 32";

// The hash form: an array of 32 integers 0..255, or 64 hex digits with an
// optional lower-case "0x". Written as the array.
struct HashForm {
  bool read(Source& s, Hash32& h) const;
  void write(Writer& w, const Hash32& h) const { w.byte_array(h); }
};

// The plain array form: exactly 32 integers 0..255.
struct PlainHash {
  bool read(Source& s, Hash32& h) const;
  void write(Writer& w, const Hash32& h) const { w.byte_array(h); }
};

inline constexpr HashForm hash_form{};
inline constexpr PlainHash plain_hash{};

// A hash field reads the hash form unless its record says otherwise.
template <>
struct ValueCodec<Hash32> {
  static bool read(Source& s, Hash32& h) { return HashForm{}.read(s, h); }
  static void write(Writer& w, const Hash32& h) { w.byte_array(h); }
};

// Lists of hashes read each element in the plain array form.
template <>
struct ValueCodec<std::vector<Hash32>> {
  static bool read(Source& s, std::vector<Hash32>& v) {
    return ListCodec<Hash32, PlainHash>{}.read(s, v);
  }
  static void write(Writer& w, const std::vector<Hash32>& v) {
    ListCodec<Hash32, PlainHash>{}.write(w, v);
  }
};

// Its text form; 16 raw bytes in binary renderings.
template <>
struct ValueCodec<Uuid> {
  static bool read(Source& s, Uuid& u);
  static void write(Writer& w, const Uuid& u);
};

template <>
struct ValueCodec<SharedText> {
  static bool read(Source& s, SharedText& t);
  static void write(Writer& w, const SharedText& t) { w.string(t.view()); }
};

using Bytes = std::vector<std::uint8_t>;

// A byte string read from an array of integers 0..255 or from a JSON string
// whose UTF-8 bytes are taken; "byte data".
struct BytesOrString {
  bool read(Source& s, Bytes& b) const;
  void write(Writer& w, const Bytes& b) const { w.bytes(b); }
};
inline constexpr BytesOrString bytes_or_string{};

// An immutable byte string shared between copies.
class SharedBytes {
 public:
  SharedBytes() : data_(empty_bytes()) {}
  explicit SharedBytes(Bytes b) : data_(std::make_shared<const Bytes>(std::move(b))) {}
  const Bytes& bytes() const { return *data_; }
  std::span<const std::uint8_t> span() const { return *data_; }
  std::size_t size() const { return data_->size(); }
  bool empty() const { return data_->empty(); }
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.bytes() == b.bytes();
  }

 private:
  static const std::shared_ptr<const Bytes>& empty_bytes() {
    static const auto e = std::make_shared<const Bytes>();
    return e;
  }
  std::shared_ptr<const Bytes> data_;
};

// Read only from an array of integers 0..255; "a sequence".
template <>
struct ValueCodec<SharedBytes> {
  static bool read(Source& s, SharedBytes& b);
  static void write(Writer& w, const SharedBytes& b) { w.bytes(b.span()); }
};

// Maps held in key order (entry metadata and every map that enters a hash).
template <class V>
using SortedMap = std::map<std::string, V, std::less<>>;

template <class V>
struct ValueCodec<FlatMap<V>> {
  static bool read(Source& s, FlatMap<V>& m) { return MapCodec<V>{}.read(s, m); }
  static void write(Writer& w, const FlatMap<V>& m) { MapCodec<V>{}.write(w, m); }
};

}  // namespace kelvarn::core::json
