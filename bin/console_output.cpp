/*
 * Turns arbitrary bytes into valid UTF-8 for printing and writes text to a descriptor in full.
 * utf8_lossy copies each well-formed sequence that sequence_length finds. Each maximal ill-formed
 * subpart becomes one kReplacement mark.
 */
#include "bin/console_output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kelvarn::bin {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at the front of `s`, or, when it is
// ill-formed, the length of its maximal subpart (at least 1) as a negative
// number.
int sequence_length(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  int need = 0;
  // The narrower second-byte bounds after E0, ED, F0 and F4 refuse overlong forms, surrogates and
  // values above the Unicode maximum already at the second byte.
  std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // For example, "\xE1\x80A" passes byte 1 and fails at 'A', so this returns -2: both bytes
    // become one mark and 'A' is kept.
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    const std::uint8_t b = byte(i);
    const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return -i;
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int n = sequence_length(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out.append(kReplacement);
      bytes.remove_prefix(static_cast<std::size_t>(-n));
    }
  }
  return out;
}

std::expected<void, std::error_code> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // An interrupted write is retried without losing any text.
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // A zero-byte write would loop forever, so it is reported as an I/O error.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace kelvarn::bin
