#include "core/canonical/canonical.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kelvarn::core {
namespace {

constexpr std::string_view kCannotGrow =
    "invalid value write: error while writing multi-byte MessagePack value";
constexpr std::string_view kTooLong = "invalid value write: length does not fit in 32 bits";
constexpr std::string_view kJsonBinary = "a binary JSON value has no canonical form";
constexpr std::string_view kJsonDiscarded = "a discarded JSON value has no canonical form";

KelvarnError failure(std::string_view why) {
  return KelvarnError::serialization(fmt::format("canonical serialization failed: {}", why));
}

// The MessagePack rendering of the record tables: records are arrays of their
// written fields' values, maps are maps, byte strings and UUIDs are bin. Bytes
// are gathered in a fixed staging buffer and handed to the sink when it fills
// and at the end, so that hashing an entry allocates nothing; long strings
// and byte strings go to the sink directly.
class CanonicalWriter final : public json::Writer {
 public:
  explicit CanonicalWriter(CanonicalSink& sink) : Writer(true), sink_(sink) {}

  // Hands over what is staged; returns the first failure's text, empty when none.
  std::string_view finish() {
    flush();
    return error_;
  }

  void begin_record(std::size_t fields) override { array(fields); }
  void field(std::string_view) override {}
  void end_record() override {}
  void begin_map(std::size_t size) override { map(size); }
  void key(std::string_view k) override { string(k); }
  void end_map() override {}
  void begin_array(std::size_t size) override { array(size); }
  void end_array() override {}

  void null() override { *room(1) = 0xc0; }
  void boolean(bool b) override { *room(1) = b ? 0xc3 : 0xc2; }

  void u64(std::uint64_t v) override {
    if (v < 0x80) {
      *room(1) = static_cast<std::uint8_t>(v);
    } else if (v <= 0xff) {
      std::uint8_t* p = room(2);
      p[0] = 0xcc;
      p[1] = static_cast<std::uint8_t>(v);
    } else if (v <= 0xffff) {
      be(room(3), 0xcd, v, 2);
    } else if (v <= 0xffffffff) {
      be(room(5), 0xce, v, 4);
    } else {
      be(room(9), 0xcf, v, 8);
    }
  }

  // The smallest form: non-negative values as unsigned integers.
  void i64(std::int64_t v) override {
    if (v >= 0) {
      u64(static_cast<std::uint64_t>(v));
    } else if (v >= -32) {
      *room(1) = static_cast<std::uint8_t>(v);
    } else if (v >= -128) {
      be(room(2), 0xd0, static_cast<std::uint64_t>(v), 1);
    } else if (v >= -32768) {
      be(room(3), 0xd1, static_cast<std::uint64_t>(v), 2);
    } else if (v >= -2147483648LL) {
      be(room(5), 0xd2, static_cast<std::uint64_t>(v), 4);
    } else {
      be(room(9), 0xd3, static_cast<std::uint64_t>(v), 8);
    }
  }

  void f64(double d) override { be(room(9), 0xcb, std::bit_cast<std::uint64_t>(d), 8); }

  void string(std::string_view s) override {
    const std::size_t n = s.size();
    if (n < 32) {
      *room(1) = static_cast<std::uint8_t>(0xa0 | n);
    } else if (!length_header(n, 0xd9)) {
      return;
    }
    raw(reinterpret_cast<const std::uint8_t*>(s.data()), n);
  }

  void bytes(std::span<const std::uint8_t> b) override {
    if (!length_header(b.size(), 0xc4)) return;
    raw(b.data(), b.size());
  }

  // Each byte as a positive fixint or cc xx; a hash is dc 00 20 and 32 of them.
  void byte_array(std::span<const std::uint8_t> b) override {
    array(b.size());
    while (!b.empty()) {
      const std::size_t n = std::min<std::size_t>(b.size(), kStage / 4);
      std::uint8_t* p = room(2 * n);
      std::size_t k = 0;
      for (const std::uint8_t x : b.first(n)) {
        if (x >= 0x80) p[k++] = 0xcc;
        p[k++] = x;
      }
      pos_ -= 2 * n - k;  // give back what the small bytes did not use
      b = b.subspan(n);
    }
  }

  // A JSON value keeps its number kinds: integers of 0 or more unsigned,
  // negative integers signed, every other number (fractions, exponents,
  // "-0") a 64-bit float. Object keys come out in byte order (the object
  // type is a key-ordered map).
  void value(const nlohmann::json& v) override {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
      case T::null:
        null();
        return;
      case T::boolean:
        boolean(v.get<bool>());
        return;
      case T::number_integer:
        i64(v.get<std::int64_t>());
        return;
      case T::number_unsigned:
        u64(v.get<std::uint64_t>());
        return;
      case T::number_float:
        f64(v.get<double>());
        return;
      case T::string:
        string(v.get_ref<const std::string&>());
        return;
      case T::array:
        array(v.size());
        for (const auto& x : v.get_ref<const nlohmann::json::array_t&>()) value(x);
        return;
      case T::object:
        map(v.size());
        for (const auto& [k, x] : v.get_ref<const nlohmann::json::object_t&>()) {
          string(k);
          value(x);
        }
        return;
      // Neither arises from JSON text; refuse rather than invent a form.
      case T::binary:
        fail(kJsonBinary);
        return;
      case T::discarded:
        fail(kJsonDiscarded);
        return;
    }
    fail(kJsonDiscarded);
  }

 private:
  static constexpr std::size_t kStage = 4096;

  // Reserves n staged bytes (n is at most half the buffer) and returns where they go.
  std::uint8_t* room(std::size_t n) {
    if (kStage - pos_ < n) flush();
    std::uint8_t* p = stage_.data() + pos_;
    pos_ += n;
    return p;
  }

  void raw(const std::uint8_t* p, std::size_t n) {
    if (n > kStage - pos_) {
      flush();
      if (n >= kStage / 2) {
        sink_.write({p, n});
        return;
      }
    }
    if (n != 0) std::memcpy(stage_.data() + pos_, p, n);
    pos_ += n;
  }

  void flush() {
    if (pos_ == 0) return;
    sink_.write({stage_.data(), pos_});
    pos_ = 0;
  }

  // A marker byte, then the low `width` bytes of v, most significant first.
  static void be(std::uint8_t* p, std::uint8_t marker, std::uint64_t v, int width) {
    p[0] = marker;
    for (int k = width; k >= 1; --k) {
      p[k] = static_cast<std::uint8_t>(v);
      v >>= 8;
    }
  }

  // The 8-, 16- or 32-bit length header of a str (d9) or bin (c4) family.
  bool length_header(std::size_t n, std::uint8_t marker8) {
    if (n <= 0xff) {
      be(room(2), marker8, n, 1);
    } else if (n <= 0xffff) {
      be(room(3), static_cast<std::uint8_t>(marker8 + 1), n, 2);
    } else if (n <= 0xffffffff) {
      be(room(5), static_cast<std::uint8_t>(marker8 + 2), n, 4);
    } else {
      fail(kTooLong);
      return false;
    }
    return true;
  }

  void array(std::size_t n) { count_header(n, 0x90, 0xdc); }
  void map(std::size_t n) { count_header(n, 0x80, 0xde); }
  void count_header(std::size_t n, std::uint8_t fix, std::uint8_t marker16) {
    if (n < 16) {
      *room(1) = static_cast<std::uint8_t>(fix | n);
    } else if (n <= 0xffff) {
      be(room(3), marker16, n, 2);
    } else if (n <= 0xffffffff) {
      be(room(5), static_cast<std::uint8_t>(marker16 + 1), n, 4);
    } else {
      fail(kTooLong);
    }
  }

  void fail(std::string_view why) {
    if (error_.empty()) error_ = why;
  }

  CanonicalSink& sink_;
  std::size_t pos_ = 0;
  std::string_view error_;  // the first failure; empty while all is well
  std::array<std::uint8_t, kStage> stage_;
};

class VectorSink final : public CanonicalSink {
 public:
  explicit VectorSink(std::vector<std::uint8_t>& out) : out_(out) {}
  void write(std::span<const std::uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }

 private:
  std::vector<std::uint8_t>& out_;
};

template <class T>
Result<void> write_value(const T& value, CanonicalSink& sink) {
  try {
    CanonicalWriter w(sink);
    json::ValueCodec<T>::write(w, value);
    if (const std::string_view why = w.finish(); !why.empty()) {
      return std::unexpected(failure(why));
    }
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(failure(kCannotGrow));
  } catch (const std::length_error&) {
    return std::unexpected(failure(kCannotGrow));
  }
}

template <class T>
Result<void> append_value(const T& value, std::vector<std::uint8_t>& out) {
  const std::size_t before = out.size();
  VectorSink sink(out);
  auto r = write_value(value, sink);
  if (!r) out.resize(before);
  return r;
}

}  // namespace

Result<void> write_canonical_entry(const Entry& entry, CanonicalSink& sink) {
  return write_value(entry, sink);
}

Result<void> write_canonical_entry(const Entry& entry, std::vector<std::uint8_t>& out) {
  return append_value(entry, out);
}

Result<void> write_canonical_entry_type(const EntryType& type, std::vector<std::uint8_t>& out) {
  return append_value(type, out);
}

Result<std::vector<std::uint8_t>> to_canonical_bytes(const Entry& entry) {
  std::vector<std::uint8_t> out;
  if (auto r = write_canonical_entry(entry, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace kelvarn::core
