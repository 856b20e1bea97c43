#pragma once
// UTF-8 checks shared by the settings reader and the transports.

#include <string>
#include <string_view>

namespace kelvarn::core {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `text` (valid UTF-8) without the Unicode white space (the White_Space
// property) at either end.
std::string_view trim_unicode_white_space(std::string_view text);

// `bytes` as UTF-8 text: each maximal ill-formed subsequence becomes U+FFFD.
// For names that may hold any bytes (socket paths) where text is needed.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kelvarn::core
