/*
 * Converts 32-byte hashes to and from hexadecimal text and computes BLAKE3 through the C library's
 * hasher. Parsing drops one optional lower-case "0x", checks the length, then decodes character
 * pairs with hex_digit_value, stopping at the first bad pair. Both writers emit lower-case digits
 * through append_hex_byte; the short form covers only the first 8 bytes.
 */
#include "core/values/hash.hpp"

#include <fmt/format.h>

#include "blake3.h"
#include "core/values/hex.hpp"

namespace kelvarn::core {

std::string HashHexError::to_string() const {
  switch (kind) {
    case Kind::WrongLength:
      return fmt::format("expected 64 hex chars, got {}", value);
    case Kind::InvalidDigit:
      return fmt::format("invalid hex at byte {}: invalid digit found in string", value);
  }
  // Reached only when kind holds a value outside its two named enumerators.
  return "invalid hash text";
}

std::expected<Hash32, HashHexError> parse_hash_hex(std::string_view text) {
  // Only the lower-case prefix is dropped, and only once.
  if (text.starts_with("0x")) text.remove_prefix(2);
  // Length is checked before any digit, so an over-long text reports WrongLength even if it also
  // holds bad digits.
  if (text.size() != 64) {
    return std::unexpected(HashHexError{HashHexError::Kind::WrongLength, text.size()});
  }
  // Each pair is checked digit by digit: library number parsers would accept
  // signs, spaces or a "0x" inside a pair.
  Hash32 hash{};
  for (std::size_t j = 0; j < hash.size(); ++j) {
    const int hi = hex_digit_value(text[2 * j]);
    const int lo = hex_digit_value(text[2 * j + 1]);
    if (hi < 0 || lo < 0) {
      // j counts bytes, not characters: a bad character at text position 10 (after any prefix)
      // reports byte 5.
      return std::unexpected(HashHexError{HashHexError::Kind::InvalidDigit, j});
    }
    // For "ab", hi = 10 and lo = 11, giving 0xab.
    hash[j] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return hash;
}

std::string fmt_hash_hex(const Hash32& hash) {
  std::string out;
  // 8 bytes at two digits each.
  out.reserve(16);
  for (std::size_t i = 0; i < 8; ++i) append_hex_byte(out, hash[i]);
  return out;
}

std::string hash_hex_full(const Hash32& hash) {
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : hash) append_hex_byte(out, b);
  return out;
}

Hash32 blake3_hash(std::span<const std::uint8_t> data) {
  blake3_hasher hasher;
  // The hasher must be initialised before update; finalize writes out.size() = 32 bytes.
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  Hash32 out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

Hash32 blake3_hash(std::string_view data) {
  // Reinterpreting the characters as bytes makes both overloads hash identical input.
  return blake3_hash(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace kelvarn::core
