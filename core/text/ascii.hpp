#pragma once
// ASCII classes and case for protocol texts (header names, setting values,
// method names): only the ASCII letters have a case here, whatever the
// locale, and every other byte stays as it is.

#include <string>
#include <string_view>

namespace kelvarn::core {

constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_ascii_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
constexpr bool is_ascii_alpha(char c) {
  return is_ascii_upper(c) || (c >= 'a' && c <= 'z');
}
constexpr bool is_ascii_alnum(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}
constexpr char ascii_to_lower(char c) {
  return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with its ASCII letters lower-cased.
std::string ascii_lower(std::string_view text);

// Whether `a` and `b` are equal when ASCII letters are compared ignoring case.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace kelvarn::core
