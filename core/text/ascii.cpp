/*
 * Lower-cases and compares byte by byte through ascii_to_lower, so every byte outside 'A'..'Z'
 * passes unchanged and unequal lengths compare false.
 */
#include "core/text/ascii.hpp"

#include <algorithm>

namespace kelvarn::core {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_to_lower);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b,
                            [](char x, char y) { return ascii_to_lower(x) == ascii_to_lower(y); });
}

}  // namespace kelvarn::core
