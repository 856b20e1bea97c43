#include "core/values/uuid.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "core/values/clock.hpp"
#include "core/values/hex.hpp"

namespace kelvarn::core {

namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::array<std::size_t, 5> kGroupLengths = {8, 4, 4, 4, 12};

// The character that starts at text[i], for error messages: the whole multi-byte
// sequence when a well-formed one starts there, else the single byte written as
// "\xNN", so that a stray byte never lands raw in a message.
std::string char_at(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t len = lead < 0x80             ? 1
                    : (lead & 0xe0) == 0xc0 ? 2
                    : (lead & 0xf0) == 0xe0 ? 3
                    : (lead & 0xf8) == 0xf0 ? 4
                                            : 0;
  bool valid = len != 0 && i + len <= text.size();
  for (std::size_t k = 1; valid && k < len; ++k) {
    valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
  }
  if (!valid) return fmt::format("\\x{:02x}", lead);
  return std::string(text.substr(i, len));
}

// Reads the part after any "urn:uuid:" prefix or inside braces. `offset` is the
// number of characters before `body` in the whole text, so that positions in
// messages count from the start of what the caller gave (1-based).
std::expected<Uuid, std::string> parse_body(std::string_view body, std::size_t offset,
                                            bool hyphens_required) {
  // Every character must be a hex digit or a hyphen; the first other one is reported.
  // All characters before it are ASCII, so its byte index is also its character index.
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '-' && hex_digit_value(body[i]) < 0) {
      return std::unexpected(
          fmt::format("invalid character: found `{}` at {}", char_at(body, i), offset + i + 1));
    }
  }

  const auto groups = static_cast<std::size_t>(std::ranges::count(body, '-')) + 1;
  if (groups == 1 && !hyphens_required) {
    if (body.size() != 32) {
      return std::unexpected(fmt::format(
          "invalid length: expected length 32 for simple format, found {}", body.size()));
    }
  } else {
    if (groups != kGroupLengths.size()) {
      return std::unexpected(
          fmt::format("invalid group count: expected {}, found {}", kGroupLengths.size(), groups));
    }
    std::size_t start = 0;
    for (std::size_t g = 0; g < kGroupLengths.size(); ++g) {
      const std::size_t end = std::min(body.find('-', start), body.size());
      if (end - start != kGroupLengths[g]) {
        return std::unexpected(
            fmt::format("invalid group length in group {}: expected {}, found {}", g + 1,
                        kGroupLengths[g], end - start));
      }
      start = end + 1;
    }
  }

  // The shape is right: exactly 32 hex digits, possibly separated by hyphens.
  Uuid uuid;
  std::size_t nibble = 0;
  for (char c : body) {
    if (c == '-') continue;
    const auto v = static_cast<std::uint8_t>(hex_digit_value(c));
    uuid.bytes[nibble / 2] |= (nibble % 2 == 0) ? static_cast<std::uint8_t>(v << 4) : v;
    ++nibble;
  }
  return uuid;
}

void random_bytes(std::uint8_t* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  // OpenSSL's generator failed to seed; fall back to the OS source.
  std::random_device rd;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(rd());
}

// Version-7 state shared by all threads of the process. Within one millisecond the
// 42 bits after the version and variant fields (rand_a, then the top 30 bits of
// rand_b) act as a counter, seeded randomly with its top bit clear, so that UUIDs
// made by this process sort in creation order. Should the counter run out, the
// timestamp moves one millisecond ahead of the clock.
struct V7State {
  std::mutex mutex;
  std::uint64_t last_ms = 0;
  std::uint64_t counter = 0;
};

constexpr std::uint64_t kCounterBits = 42;
constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << kCounterBits) - 1;
constexpr std::uint64_t kMaxMillis = (std::uint64_t{1} << 48) - 1;

std::uint64_t seed_counter(const std::uint8_t* r) {
  std::uint64_t v = 0;
  for (int i = 0; i < 6; ++i) v = (v << 8) | r[i];
  return v & (kCounterMax >> 1);
}

}  // namespace

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  if (text.starts_with(kUrnPrefix)) {
    return parse_body(text.substr(kUrnPrefix.size()), kUrnPrefix.size(), true);
  }
  if (text.starts_with('{')) {
    if (text.size() < 2 || !text.ends_with('}')) {
      return std::unexpected(std::string("invalid braces: found `{` at 1 without a closing `}`"));
    }
    return parse_body(text.substr(1, text.size() - 2), 1, true);
  }
  return parse_body(text, 0, false);
}

Uuid Uuid::new_v7() {
  // r[0..5] seeds a new millisecond's counter; r[6..9] fill the last 32 bits.
  std::array<std::uint8_t, 10> r{};
  random_bytes(r.data(), r.size());

  static V7State state;
  std::uint64_t ms = 0;
  std::uint64_t counter = 0;
  {
    const std::uint64_t now_ms = std::min(now_nanos() / 1'000'000, kMaxMillis);
    std::lock_guard lock(state.mutex);
    if (now_ms > state.last_ms) {
      state.last_ms = now_ms;
      state.counter = seed_counter(r.data());
    } else if (state.counter < kCounterMax) {
      // Same millisecond, or the clock stepped back: keep counting from the last value.
      ++state.counter;
    } else if (state.last_ms < kMaxMillis) {
      ++state.last_ms;
      state.counter = seed_counter(r.data());
    }
    // (At the very last representable millisecond with an exhausted counter the
    // previous value repeats; that is 2^42 UUIDs in the year 10889.)
    ms = state.last_ms;
    counter = state.counter;
  }

  Uuid uuid;
  auto& b = uuid.bytes;
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  const std::uint64_t rand_a = counter >> 30;              // 12 bits
  const std::uint64_t rand_b_high = counter & 0x3fffffff;  // 30 bits
  b[6] = static_cast<std::uint8_t>(0x70 | (rand_a >> 8));
  b[7] = static_cast<std::uint8_t>(rand_a);
  b[8] = static_cast<std::uint8_t>(0x80 | (rand_b_high >> 24));
  b[9] = static_cast<std::uint8_t>(rand_b_high >> 16);
  b[10] = static_cast<std::uint8_t>(rand_b_high >> 8);
  b[11] = static_cast<std::uint8_t>(rand_b_high);
  std::copy(r.begin() + 6, r.end(), b.begin() + 12);
  return uuid;
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    append_hex_byte(out, bytes[i]);
  }
  return out;
}

bool Uuid::is_nil() const {
  return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

}  // namespace kelvarn::core
