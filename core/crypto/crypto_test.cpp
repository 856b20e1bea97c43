/*
 * Checks the Base64 codec and the crypto primitives against fixed expected outputs and against
 * their edge cases. Small helpers turn hex text, plain text, fills and counting runs into byte
 * vectors, so each case is written as table data and checked in a loop. The Base64 cases cover
 * every tail length and each class of refused text, down to the exact error message. HMAC, HKDF
 * and the AEAD are compared as hex strings against known vectors. They are then probed with empty
 * keys, empty output, the length limit, tampering and short input.
 */
#include "core/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/base64.hpp"
#include "core/values/hex.hpp"

namespace kelvarn::core::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(std::string_view hex) {
  Bytes out;
  // This reads pairs of digits, so a trailing odd digit is dropped.
  for (std::size_t k = 0; k + 1 < hex.size(); k += 2) {
    out.push_back(
        static_cast<std::uint8_t>(hex_digit_value(hex[k]) * 16 + hex_digit_value(hex[k + 1])));
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const auto b : bytes) append_hex_byte(out, b);
  return out;
}

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

Bytes filled(std::size_t n, std::uint8_t value) {
  return Bytes(n, value);
}

Bytes counting(std::uint8_t first, std::size_t n) {
  Bytes out(n);
  // Values wrap modulo 256; counting(0xf0, 10) gives 0xf0 through 0xf9.
  for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<std::uint8_t>(first + k);
  return out;
}

// ------------------------------------------------------------------ base64

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    std::string_view plain, text;
  };
  // Plain lengths 0 to 6 cover every tail length twice: no tail, one byte and two bytes.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.text);
    const auto decoded = base64_decode(c.text);
    // The assert stops the test before the missing value is dereferenced below.
    ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes_of(c.plain)) << c.text;
  }
}

TEST(Base64, UsesPlusAndSlashAndRoundTripsEveryByte) {
  EXPECT_EQ(base64_encode(Bytes{0xFB, 0xFF}), "+/8=");
  // 256 bytes make 85 full groups and a one-byte tail, so the "==" path is exercised as well.
  Bytes all(256);
  for (std::size_t k = 0; k < all.size(); ++k) all[k] = static_cast<std::uint8_t>(k);
  const auto back = base64_decode(base64_encode(all));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
}

TEST(Base64, RefusesAnythingButTheCanonicalText) {
  struct Case {
    std::string_view text, error;
  };
  // "Zg===" and "Zm9v\n" have length 5 and fail the length check before any symbol is read, while
  // "Zm9\n" has length 4 and reaches the alphabet check. "Zm-_" shows that the URL-safe symbols
  // are refused. The embedded NUL needs an explicit length to stay in the view.
  const Case cases[] = {
      {"Zg", "invalid base64: incomplete group at offset 0 (2 bytes)"},
      {"Zg=", "invalid base64: incomplete group at offset 0 (3 bytes)"},
      {"Zm9vY", "invalid base64: incomplete group at offset 4 (5 bytes)"},
      {"Zg===", "invalid base64: incomplete group at offset 4 (5 bytes)"},
      {"QR==", "invalid base64: symbol at offset 1 has nonzero unused bits"},
      {"Zm9=", "invalid base64: symbol at offset 2 has nonzero unused bits"},
      {"Zg==Zg==", "invalid base64: misplaced padding at offset 2"},
      {"Z===", "invalid base64: misplaced padding at offset 1"},
      {"====", "invalid base64: misplaced padding at offset 0"},
      {"Zg=A", "invalid base64: misplaced padding at offset 2"},
      {"Zm 9", "invalid base64: byte 0x20 at offset 2 is not in the alphabet"},
      {"Zm9v\n", "invalid base64: incomplete group at offset 4 (5 bytes)"},
      {"Zm9\n", "invalid base64: byte 0x0a at offset 3 is not in the alphabet"},
      {"Zm-_", "invalid base64: byte 0x2d at offset 2 is not in the alphabet"},
      {std::string_view("Zm\0v", 4),
       "invalid base64: byte 0x00 at offset 2 is not in the alphabet"},
  };
  for (const auto& c : cases) {
    const auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
  // The zero-bit twin of a refused text is fine.
  EXPECT_EQ(base64_decode("QQ=="), Bytes{'A'});
}

// ------------------------------------------------------------------ HMAC, HKDF

TEST(HmacSha256, MatchesTheStandardVectors) {
  struct Case {
    Bytes key;
    std::string_view data;
    std::string_view mac;
  };
  // The last key, at 131 bytes, is longer than the 64-byte block.
  const Case cases[] = {
      {filled(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes_of("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {filled(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(hmac_sha256(c.key, bytes_of(c.data))), c.mac) << c.data;
  }
}

TEST(HmacSha256, EmptyKeyActsAsZeroKeyAndEmptyMessageIsFine) {
  const Bytes message = bytes_of("message");
  // Zero keys of any length up to the block size pad to the same block, so 32 or 64 zeros equal
  // the empty key.
  EXPECT_EQ(hmac_sha256({}, message), hmac_sha256(filled(32, 0), message));
  EXPECT_EQ(hmac_sha256({}, {}), hmac_sha256(filled(64, 0), {}));
  // This shows the empty-key case is not simply ignoring the key.
  EXPECT_NE(hmac_sha256(bytes_of("k"), {}), hmac_sha256({}, {}));
}

TEST(HkdfSha256, MatchesTheStandardVectors) {
  struct Case {
    Bytes salt, ikm, info;
    std::size_t length;
    std::string_view okm;
  };
  const Case cases[] = {
      {counting(0x00, 13), filled(22, 0x0b), counting(0xf0, 10), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {counting(0x60, 80), counting(0x00, 80), counting(0xb0, 80), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      // No salt and no info.
      {{},
       filled(22, 0x0b),
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(hkdf_sha256(c.salt, c.ikm, c.info, c.length)), c.okm);
  }
}

TEST(HkdfSha256, EmptyOutputAndLengthLimit) {
  // Length 0 never enters the expand loop, so no block is computed.
  EXPECT_TRUE(hkdf_sha256({}, filled(32, 1), {}, 0).empty());
  // The exact maximum of 8160 bytes succeeds, and one byte more throws.
  EXPECT_EQ(hkdf_sha256({}, filled(32, 1), {}, 255 * 32).size(), 255u * 32);
  EXPECT_THROW(hkdf_sha256({}, filled(32, 1), {}, 255 * 32 + 1), std::invalid_argument);
}

// ------------------------------------------------------------------ AEAD

struct AeadVector {
  Key32 key{};
  AeadNonce nonce{};
  Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  Bytes plaintext = bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  Bytes sealed = from_hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
      "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
      "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");

  AeadVector() {
    // The key bytes run from 0x80 to 0x9f.
    for (std::size_t k = 0; k < key.size(); ++k) key[k] = static_cast<std::uint8_t>(0x80 + k);
    const Bytes n = from_hex("070000004041424344454647");
    std::copy(n.begin(), n.end(), nonce.begin());
  }
};

TEST(ChaCha20Poly1305, SealsTheStandardVectorAndOpensIt) {
  const AeadVector v;
  EXPECT_EQ(to_hex(chacha20_poly1305_seal(v.key, v.nonce, v.plaintext, v.aad)), to_hex(v.sealed));
  const auto opened = chacha20_poly1305_open(v.key, v.nonce, v.sealed, v.aad);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(*opened, v.plaintext);
}

TEST(ChaCha20Poly1305, RefusesAlteredOrShortInput) {
  const AeadVector v;
  // A flipped bit anywhere: in the ciphertext, in the tag, in the associated data.
  Bytes body = v.sealed;
  // Each altered copy differs from the valid input in one place: a ciphertext byte, the last tag
  // byte, the associated data, or the key.
  body[10] ^= 0x01;
  Bytes tag = v.sealed;
  tag.back() ^= 0x80;
  Bytes aad = v.aad;
  aad[0] ^= 0x01;
  Key32 other_key = v.key;
  other_key[0] ^= 0x01;
  EXPECT_FALSE(chacha20_poly1305_open(v.key, v.nonce, body, v.aad).has_value());
  EXPECT_FALSE(chacha20_poly1305_open(v.key, v.nonce, tag, v.aad).has_value());
  EXPECT_FALSE(chacha20_poly1305_open(v.key, v.nonce, v.sealed, aad).has_value());
  EXPECT_FALSE(chacha20_poly1305_open(other_key, v.nonce, v.sealed, v.aad).has_value());

  // Fifteen bytes is one short of a tag, which gives the length error rather than an
  // authentication failure.
  const auto short_input = chacha20_poly1305_open(v.key, v.nonce, Bytes(15), {});
  ASSERT_FALSE(short_input.has_value());
  EXPECT_EQ(short_input.error(), "sealed data of 15 bytes is shorter than its 16-byte tag");
}

TEST(ChaCha20Poly1305, EmptyPlaintextIsJustTheTag) {
  const AeadVector v;
  // With no plaintext, the sealed output is only the 16-byte tag over empty data.
  const Bytes sealed = chacha20_poly1305_seal(v.key, v.nonce, {});
  ASSERT_EQ(sealed.size(), kAeadTagSize);
  const auto opened = chacha20_poly1305_open(v.key, v.nonce, sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

// ------------------------------------------------------------------ random, wipe

TEST(FillRandom, FillsBuffersOfAnySize) {
  Bytes none;
  // An empty buffer makes no getrandom call and succeeds.
  EXPECT_TRUE(fill_random(none).has_value());
  // More than one getrandom call may be needed past 256 bytes.
  Bytes a(100000), b(100000);
  ASSERT_TRUE(fill_random(a).has_value());
  ASSERT_TRUE(fill_random(b).has_value());
  // Two 100000-byte draws being equal, or all zero, is treated as impossible in practice.
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(a.size()));
}

TEST(Wipe, ZeroesTheSecret) {
  Key32 key;
  key.fill(0xAB);
  wipe(key);
  // Key32{} is all zero bytes.
  EXPECT_EQ(key, Key32{});
}

}  // namespace
}  // namespace kelvarn::core::crypto
