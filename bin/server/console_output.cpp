/*
 * Writes a whole text to a descriptor, looping because one write call may take only part of it.
 */
#include "bin/server/console_output.hpp"

#include <unistd.h>

#include <cerrno>

namespace kelvarn::bin {

std::expected<void, std::error_code> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the same remaining text is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // A zero count with bytes left would loop forever, so it ends as an I/O error.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace kelvarn::bin
