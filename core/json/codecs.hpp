#pragma once
// Codecs of the ledger's shared value kinds: 32-byte hashes (hash form and
// plain array form), UUIDs, shared text, byte strings.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/types/flat_map.hpp"
#include "core/types/hash.hpp"
#include "core/types/shared_text.hpp"
#include "core/types/uuid.hpp"

namespace kelvarn::core::json {

inline constexpr std::string_view kHashFormExpecting = "a 32-byte array or 64-character hex string";
inline constexpr std::string_view kPlainHashExpecting = "an array of length 32";

// The hash form: an array of 32 integers 0..255, or 64 hex digits with an
// optional lower-case "0x".
struct HashForm {
  template <class S>
  bool read(S& s, Hash32& h) const {
    JsonKind k;
    if (!s.peek(k)) return false;
    if (k == JsonKind::String) {
      std::string_view text;
      if (!s.read_str(text)) return false;
      auto parsed = parse_hash_hex(text);
      if (!parsed) return s.fail(parsed.error().to_string());
      h = *parsed;
      return true;
    }
    if (k == JsonKind::Array) return read_byte_array(s, h, "32 bytes");
    return fail_invalid_type(s, kHashFormExpecting);
  }
  template <class W>
  void write(W& w, const Hash32& h) const {
    write_byte_array(w, h);
  }
};

// The plain array form: exactly 32 integers 0..255.
struct PlainHash {
  template <class S>
  bool read(S& s, Hash32& h) const {
    JsonKind k;
    if (!s.peek(k)) return false;
    if (k != JsonKind::Array) return fail_invalid_type(s, kPlainHashExpecting);
    return read_byte_array(s, h, kPlainHashExpecting);
  }
  template <class W>
  void write(W& w, const Hash32& h) const {
    write_byte_array(w, h);
  }
};

inline constexpr HashForm hash_form{};
inline constexpr PlainHash plain_hash{};

// A hash field reads the hash form unless its record says otherwise.
template <>
struct ValueCodec<Hash32> : HashForm {
  template <class S>
  static bool read(S& s, Hash32& h) {
    return HashForm{}.read(s, h);
  }
  template <class W>
  static void write(W& w, const Hash32& h) {
    HashForm{}.write(w, h);
  }
};

// Lists of hashes read each element in the plain array form.
template <>
struct ValueCodec<std::vector<Hash32>> {
  template <class S>
  static bool read(S& s, std::vector<Hash32>& v) {
    return ListCodec<Hash32, PlainHash>{}.read(s, v);
  }
  template <class W>
  static void write(W& w, const std::vector<Hash32>& v) {
    ListCodec<Hash32, PlainHash>{}.write(w, v);
  }
};

template <>
struct ValueCodec<Uuid> {
  template <class S>
  static bool read(S& s, Uuid& u) {
    JsonKind k;
    if (!s.peek(k)) return false;
    if (k != JsonKind::String) return fail_invalid_type(s, "a formatted UUID string");
    std::string_view text;
    if (!s.read_str(text)) return false;
    auto parsed = Uuid::parse(text);
    if (!parsed) return s.fail("UUID parsing failed: " + parsed.error());
    u = *parsed;
    return true;
  }
  template <class W>
  static void write(W& w, const Uuid& u) {
    w.string(u.to_string());
  }
};

template <>
struct ValueCodec<SharedText> {
  template <class S>
  static bool read(S& s, SharedText& t) {
    std::string_view text;
    if (!read_text(s, text)) return false;
    t = SharedText(text);
    return true;
  }
  template <class W>
  static void write(W& w, const SharedText& t) {
    w.string(t.view());
  }
};

using Bytes = std::vector<std::uint8_t>;

// A byte string read from an array of integers 0..255 or from a JSON string
// whose UTF-8 bytes are taken; "byte data".
struct BytesOrString {
  template <class S>
  bool read(S& s, Bytes& b) const {
    JsonKind k;
    if (!s.peek(k)) return false;
    if (k == JsonKind::String) {
      std::string_view text;
      if (!s.read_str(text)) return false;
      b.assign(text.begin(), text.end());
      return true;
    }
    if (k == JsonKind::Array) return ListCodec<std::uint8_t>{}.read(s, b);
    return fail_invalid_type(s, "byte data");
  }
  template <class W>
  void write(W& w, const Bytes& b) const {
    ListCodec<std::uint8_t>{}.write(w, b);
  }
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
  template <class S>
  static bool read(S& s, SharedBytes& b) {
    Bytes raw;
    if (!ListCodec<std::uint8_t>{}.read(s, raw)) return false;
    b = SharedBytes(std::move(raw));
    return true;
  }
  template <class W>
  static void write(W& w, const SharedBytes& b) {
    ListCodec<std::uint8_t>{}.write(w, b.bytes());
  }
};

// Maps held in key order (entry metadata and every map that enters a hash).
template <class V>
using SortedMap = std::map<std::string, V, std::less<>>;

template <class V>
struct ValueCodec<FlatMap<V>> {
  template <class S>
  static bool read(S& s, FlatMap<V>& m) {
    return MapCodec<V>{}.read(s, m);
  }
  template <class W>
  static void write(W& w, const FlatMap<V>& m) {
    MapCodec<V>{}.write(w, m);
  }
};

}  // namespace kelvarn::core::json
