#pragma once
// Writing the one-line answers of the `socket` and `capabilities` subcommands.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace kelvarn::bin {

// Writes all of `text` to file descriptor `fd`, retrying short writes and
// EINTR. With SIGPIPE ignored a closed reader gives EPIPE instead of a signal.
std::expected<void, std::error_code> write_all(int fd, std::string_view text);

}  // namespace kelvarn::bin
