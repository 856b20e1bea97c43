/*
 * Encodes bytes as standard Base64 text and decodes it back, refusing any text other than the
 * exact one the encoder would produce. Both directions share one alphabet: the encoder indexes it
 * with 6-bit values, and the decoder uses a 256-entry reverse table built from it at compile time.
 * The decoder checks the total length first and then each group of four symbols. Before it returns
 * any error, it wipes the bytes it has decoded so far.
 */
#include "core/crypto/base64.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/crypto/crypto.hpp"

namespace kelvarn::core::crypto {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// No real symbol has a value above 63, so this marker cannot be mistaken for one.
constexpr std::uint8_t kInvalid = 0xFF;

// The 6-bit value of each byte, or kInvalid for bytes outside the alphabet
// ("=" included: padding is checked by position).
constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> values{};
  // Every byte starts out invalid; the loop below then overwrites only the 64 alphabet bytes with
  // their positions.
  values.fill(kInvalid);
  for (std::size_t k = 0; k < kAlphabet.size(); ++k) {
    values[static_cast<unsigned char>(kAlphabet[k])] = static_cast<std::uint8_t>(k);
  }
  return values;
}();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Each started group of three bytes yields four symbols, so 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t k = 0;
  for (; k + 3 <= bytes.size(); k += 3) {
    // Three bytes are packed big-endian into 24 bits, which are then cut into four 6-bit indexes
    // from the top.
    const std::uint32_t group = (std::uint32_t{bytes[k]} << 16) |
                                (std::uint32_t{bytes[k + 1]} << 8) | std::uint32_t{bytes[k + 2]};
    out.push_back(kAlphabet[(group >> 18) & 0x3F]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    out.push_back(kAlphabet[(group >> 6) & 0x3F]);
    out.push_back(kAlphabet[group & 0x3F]);
  }
  const std::size_t rest = bytes.size() - k;
  // A one-byte tail gives two symbols and "==", and a two-byte tail gives three symbols and one
  // "=". For example, {0xFB, 0xFF} packs to 0xFBFF00, giving indexes 62, 63 and 60, so the text is
  // "+/8=".
  if (rest > 0) {
    std::uint32_t group = std::uint32_t{bytes[k]} << 16;
    if (rest == 2) group |= std::uint32_t{bytes[k + 1]} << 8;
    out.push_back(kAlphabet[(group >> 18) & 0x3F]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    out.push_back(rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  // The error offset is where the unfinished group starts: a 5-byte text reports offset 4.
  if (text.size() % 4 != 0) {
    return std::unexpected(fmt::format("invalid base64: incomplete group at offset {} ({} bytes)",
                                       text.size() - text.size() % 4, text.size()));
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  // The bytes decoded before a fault may be part of a secret.
  const auto fail = [&out](std::string message) {
    wipe(out);
    return std::unexpected(std::move(message));
  };
  for (std::size_t g = 0; g < text.size(); g += 4) {
    const bool last = g + 4 == text.size();
    // Padding: only in the last group, as its last one or two symbols.
    std::size_t pad = 0;
    if (last) {
      // An "=" in position 2 counts as padding only when position 3 is also "=". So "Zg=A" gets
      // pad 0, and its "=" fails the lookup below as misplaced padding.
      if (text[g + 3] == '=') pad = text[g + 2] == '=' ? 2 : 1;
    }
    std::array<std::uint8_t, 4> v{};
    // Padded slots are not looked up and stay zero in v. An "=" anywhere else maps to kInvalid and
    // is reported as misplaced.
    for (std::size_t k = 0; k < 4 - pad; ++k) {
      const auto c = static_cast<unsigned char>(text[g + k]);
      v[k] = kValues[c];
      if (v[k] != kInvalid) continue;
      if (c == '=') {
        return fail(fmt::format("invalid base64: misplaced padding at offset {}", g + k));
      }
      return fail(fmt::format("invalid base64: byte 0x{:02x} at offset {} is not in the alphabet",
                              c, g + k));
    }
    const std::uint32_t group = (std::uint32_t{v[0]} << 18) | (std::uint32_t{v[1]} << 12) |
                                (std::uint32_t{v[2]} << 6) | std::uint32_t{v[3]};
    // The bits that padding leaves unused must be zero, so that each byte
    // string has exactly one text.
    if ((pad == 2 && (group & 0xFFFF) != 0) || (pad == 1 && (group & 0xFF) != 0)) {
      return fail(
          fmt::format("invalid base64: symbol at offset {} has nonzero unused bits", g + 3 - pad));
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    // Two pad symbols leave one byte, one pad symbol leaves two, and no padding leaves three.
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

}  // namespace kelvarn::core::crypto
