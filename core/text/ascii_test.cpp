// ASCII case and classes: only the ASCII letters and digits count, whatever
// the byte next to them in the table or above 0x7F.

#include "core/text/ascii.hpp"

#include <gtest/gtest.h>

namespace kelvarn::core {
namespace {

TEST(Ascii, CaseChangesOnlyTheAsciiLetters) {
  // "@" and "[" border 'A'..'Z'; "\xC3\x84" is "Ä" in UTF-8.
  EXPECT_EQ(ascii_lower("Content-LENGTH: @[Z]\xC3\x84"), "content-length: @[z]\xC3\x84");
  EXPECT_TRUE(ascii_iequals("TrUe", "true"));
  EXPECT_FALSE(ascii_iequals("true", "truex"));
  EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(ascii_iequals("@", "`"));  // 0x40 and 0x60 differ only in the case bit
}

TEST(Ascii, ClassesEndAtTheirBorders) {
  for (const char c : {'/', ':', '@', '[', '`', '{', '\x80', '\xFF', ' '}) {
    EXPECT_FALSE(is_ascii_alnum(c)) << static_cast<int>(c);
  }
  for (const char c : {'0', '9', 'A', 'Z', 'a', 'z'}) EXPECT_TRUE(is_ascii_alnum(c)) << c;
  EXPECT_TRUE(is_ascii_digit('0') && is_ascii_digit('9') && !is_ascii_digit('a'));
}

}  // namespace
}  // namespace kelvarn::core
