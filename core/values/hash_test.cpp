/*
 * Tests the hash text forms and BLAKE3. Accepted spellings must decode to the same bytes; each
 * refused text must yield the exact error kind and value. The writers are checked for length, case
 * and a round trip through the parser. BLAKE3 output is compared with the b3sum tool, run on a
 * temporary file holding the same bytes.
 */
#include "core/values/hash.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace kelvarn::core {
namespace {

// Spells bytes 0 to 31 in order, so character position p belongs to byte p / 2.
constexpr std::string_view kDigits =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

Hash32 counting_hash() {
  Hash32 h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i);
  return h;
}

// Overwrites replacement.size() characters in place, so the text stays 64 long and only the digit
// check can fail. For example, pos 10 with "g" fails at byte 5.
std::string digits_with(std::size_t pos, std::string_view replacement) {
  std::string s(kDigits);
  s.replace(pos, replacement.size(), replacement);
  return s;
}

TEST(HashHex, AcceptedFormsGiveTheSameBytes) {
  const std::string upper = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
  const std::string mixed = "000102030405060708090a0B0c0D0e0F101112131415161718191A1b1C1d1E1f";
  for (const std::string& text :
       {std::string(kDigits), "0x" + std::string(kDigits), upper, "0x" + upper, mixed}) {
    SCOPED_TRACE(text);
    auto h = parse_hash_hex(text);
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    EXPECT_EQ(*h, counting_hash());
  }
  // The first digit of a pair is the high nibble.
  auto h = parse_hash_hex("ab" + std::string(62, '0'));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ((*h)[0], 0xab);
}

struct RefusedCase {
  std::string text;
  HashHexError::Kind kind;
  std::size_t value;
};

TEST(HashHex, RefusedTexts) {
  using K = HashHexError::Kind;
  const std::string d(kDigits);
  // WrongLength values are lengths after one prefix is dropped. "0x0x" followed by 62 digits is 64
  // long after stripping, so it passes the length check, and the inner 'x' fails byte 0.
  const std::vector<RefusedCase> cases = {
      {"", K::WrongLength, 0},
      {"0x", K::WrongLength, 0},
      {"0", K::WrongLength, 1},
      {"x", K::WrongLength, 1},
      {"0X" + d, K::WrongLength, 66},  // only a lower-case x is a prefix
      {d.substr(0, 63), K::WrongLength, 63},
      {"0x" + d.substr(0, 63), K::WrongLength, 63},
      {d + "0", K::WrongLength, 65},
      {"0x0x" + d, K::WrongLength, 66},  // the prefix is removed once
      {"0x0x" + d.substr(0, 62), K::InvalidDigit, 0},
      {"\xc3\xa9" + d.substr(0, 63), K::WrongLength, 65},  // non-ASCII counts by bytes
      {digits_with(10, "g"), K::InvalidDigit, 5},
      {"0x" + digits_with(10, "g"), K::InvalidDigit, 5},
      {digits_with(0, "zz"), K::InvalidDigit, 0},
      {digits_with(62, "zz"), K::InvalidDigit, 31},
      {digits_with(63, "z"), K::InvalidDigit, 31},
      // Signs, spaces and an inner "0x" that library number parsers would accept.
      {digits_with(0, "+f"), K::InvalidDigit, 0},
      {digits_with(2, "-1"), K::InvalidDigit, 1},
      {digits_with(4, "-0"), K::InvalidDigit, 2},
      {digits_with(6, " f"), K::InvalidDigit, 3},
      {digits_with(8, "0x"), K::InvalidDigit, 4},
      {digits_with(20, std::string_view("\0", 1)), K::InvalidDigit, 10},
      {"\xc3\xa9" + d.substr(0, 62), K::InvalidDigit, 0},
      {digits_with(3, "\xc3\xa9"), K::InvalidDigit, 1},  // straddles bytes 1 and 2
      {digits_with(40, "\xff"), K::InvalidDigit, 20},
  };
  // ASSERT_FALSE ends the case before error() is read on a result that might hold a value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = parse_hash_hex(c.text);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().kind, c.kind);
    EXPECT_EQ(h.error().value, c.value);
  }
}

TEST(HashHex, ErrorTexts) {
  // "0X" is not stripped, so the reported length includes it: 66.
  EXPECT_EQ(parse_hash_hex("0X" + std::string(kDigits)).error().to_string(),
            "expected 64 hex chars, got 66");
  EXPECT_EQ(parse_hash_hex(digits_with(62, "zz")).error().to_string(),
            "invalid hex at byte 31: invalid digit found in string");
}

TEST(HashHex, WrittenForms) {
  // Bytes 8 to 31 are 0xff, yet the short form must match counting_hash's, showing that only the
  // first 8 bytes are written.
  Hash32 h{};
  h.fill(0xff);
  for (std::uint8_t i = 0; i < 8; ++i) h[i] = i;
  EXPECT_EQ(fmt_hash_hex(h), "0001020304050607");
  EXPECT_EQ(fmt_hash_hex(counting_hash()), "0001020304050607");

  EXPECT_EQ(hash_hex_full(counting_hash()), kDigits);
  Hash32 high{};
  high.fill(0xab);
  std::string abab;
  for (int i = 0; i < 32; ++i) abab += "ab";
  EXPECT_EQ(hash_hex_full(high), abab);
  EXPECT_EQ(parse_hash_hex(hash_hex_full(high)).value(), high);
}

// BLAKE3 checked against the b3sum binary for lengths around the 64-byte block
// and 1024-byte chunk boundaries, where tree-building faults would show.
std::optional<std::string> b3sum_of(const std::vector<std::uint8_t>& data) {
  // mkstemp replaces the XXXXXX in the array with a unique name and opens that file; the name is
  // then used by the shell command and by unlink.
  char path[] = "/tmp/kelvarn_b3_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  std::size_t written = 0;
  // write may store fewer bytes than asked, so it is repeated. A failed write stops the loop and
  // leaves written short, which yields nullopt.
  while (written < data.size()) {
    const ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  close(fd);
  std::optional<std::string> result;
  if (written == data.size()) {
    // Input comes through a redirect, and --no-names makes b3sum print the 64-digit digest without
    // a file name.
    const std::string cmd = std::string("b3sum --no-names < ") + path;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[128] = {};
      const bool got = fgets(buf, sizeof buf, p) != nullptr;
      // Output counts only if the command exited with status zero.
      if (pclose(p) == 0 && got) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        result = line;
      }
    }
  }
  // Runs on every path after mkstemp succeeded, including a short write.
  unlink(path);
  return result;
}

TEST(Blake3, MatchesB3sumAcrossBlockAndChunkBoundaries) {
  // The lengths sit at, just below or just past multiples of 64 and 1024; 102400 is 100 full
  // chunks.
  for (std::size_t len : {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 3073, 102400}) {
    SCOPED_TRACE(len);
    std::vector<std::uint8_t> data(len);
    // 251 divides neither 64 nor 1024, so neighbouring blocks and chunks hold different bytes.
    for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
    const auto expected = b3sum_of(data);
    ASSERT_TRUE(expected.has_value()) << "b3sum failed (installed by scripts/install-deps)";
    EXPECT_EQ(hash_hex_full(blake3_hash(std::span<const std::uint8_t>(data))), *expected);
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    // The text overload must agree with the byte overload on the same bytes.
    EXPECT_EQ(blake3_hash(text), blake3_hash(std::span<const std::uint8_t>(data)));
  }
}

}  // namespace
}  // namespace kelvarn::core
