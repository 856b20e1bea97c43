#pragma once
// Hexadecimal digit helpers shared by the hash and UUID text forms.

#include <cstdint>
#include <string>

namespace kelvarn::core {

// The value 0..15 of an ASCII hex digit (either case), or -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends one byte as two lower-case hex digits, most significant first.
inline void append_hex_byte(std::string& out, std::uint8_t b) {
  constexpr char kDigits[] = "0123456789abcdef";
  out.push_back(kDigits[b >> 4]);
  out.push_back(kDigits[b & 0x0f]);
}

}  // namespace kelvarn::core
