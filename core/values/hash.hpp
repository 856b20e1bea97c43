#pragma once
// 32-byte hashes and their hexadecimal text forms.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kelvarn::core {

using Hash32 = std::array<std::uint8_t, 32>;

// Why a hexadecimal hash text was refused.
struct HashHexError {
  enum class Kind { WrongLength, InvalidDigit };
  Kind kind;
  // WrongLength: the length in bytes of the text after any "0x";
  // InvalidDigit: the number (0..31) of the first byte whose two characters are not hex digits.
  std::size_t value;

  // "expected 64 hex chars, got {}" or "invalid hex at byte {}: invalid digit found in string".
  std::string to_string() const;
};

// Reads 64 hexadecimal digits (either case), with an optional lower-case "0x" prefix.
std::expected<Hash32, HashHexError> parse_hash_hex(std::string_view text);

// The short form shown in messages: the first 8 bytes as 16 lower-case hex digits.
std::string fmt_hash_hex(const Hash32& hash);

// All 32 bytes as 64 lower-case hex digits.
std::string hash_hex_full(const Hash32& hash);

// BLAKE3 of a byte string.
Hash32 blake3_hash(std::span<const std::uint8_t> data);
Hash32 blake3_hash(std::string_view data);

}  // namespace kelvarn::core
