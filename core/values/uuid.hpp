#pragma once
// UUIDs: text forms, parsing, and version 7 generation.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kelvarn::core {

class Uuid {
 public:
  std::array<std::uint8_t, 16> bytes{};

  constexpr Uuid() = default;
  constexpr explicit Uuid(const std::array<std::uint8_t, 16>& b) : bytes(b) {}

  // Accepts the simple (32 digits), hyphenated, braced-hyphenated and
  // "urn:uuid:" forms, digits in either case. The error is the reason text
  // that follows "UUID parsing failed: "; positions in it count characters of
  // the whole text from 1, and groups are numbered from 1.
  static std::expected<Uuid, std::string> parse(std::string_view text);

  // A new version-7 UUID (RFC 9562): 48-bit Unix milliseconds, then random bits.
  static Uuid new_v7();

  // Hyphenated lower-case text, 36 characters.
  std::string to_string() const;

  bool is_nil() const;
  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;
  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace kelvarn::core

template <>
struct std::hash<kelvarn::core::Uuid> {
  std::size_t operator()(const kelvarn::core::Uuid& u) const noexcept {
    // Version-7 UUIDs start with a timestamp; their last 8 bytes are random.
    std::size_t h = 0;
    for (int k = 8; k < 16; ++k) h = (h << 8) | u.bytes[static_cast<std::size_t>(k)];
    return h ^ (static_cast<std::size_t>(u.bytes[0]) << 56 | static_cast<std::size_t>(u.bytes[5]));
  }
};
