#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding). The
// decoder is strict: padding is required and canonical, the unused bits of
// the last symbol must be zero, and nothing else (white space included) is
// accepted. Library decoders are lenient on each of these points.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarn::core::crypto {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// The decoded bytes, or a text saying what is wrong and where.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace kelvarn::core::crypto
