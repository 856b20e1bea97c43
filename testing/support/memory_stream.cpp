/*
 * MemoryStream reads are bounded copies out of the input, and its writes are appends to `written`,
 * with errors that a test can inject.
 */
#include "testing/support/memory_stream.hpp"

#include <algorithm>
#include <cstring>

namespace kelvarn::testing {

asio::awaitable<core::IoResult<std::size_t>> MemoryStream::read_some(asio::mutable_buffer buf) {
  // n is the least of the buffer size, the chunk and what is left. With input "abcde", chunk 2 and
  // pos_ 4, a read into 8 bytes gives 1 byte.
  const std::size_t n = std::min({buf.size(), chunk_, input_.size() - pos_});
  last_read = buf;
  // Only a read that yields no bytes reports read_error; without it, 0 means the end of the
  // stream.
  if (n == 0 && read_error) co_return std::unexpected(read_error);
  std::memcpy(buf.data(), input_.data() + pos_, n);
  pos_ += n;
  co_return n;
}

asio::awaitable<core::IoResult<void>> MemoryStream::write_all(std::string_view bytes) {
  if (write_error) {
    const std::size_t n = std::min(write_room, bytes.size());
    written.append(bytes.substr(0, n));
    write_room -= n;
    // Once write_error is set, a write that does not fit fails; an empty write fails as well, even
    // with room left.
    if (n < bytes.size() || bytes.empty()) co_return std::unexpected(write_error);
  } else {
    written.append(bytes);
  }
  co_return core::IoResult<void>{};
}

asio::awaitable<std::expected<void, core::WriteFailure>> MemoryStream::write_gathered(
    std::string_view head, std::string_view body) {
  const std::size_t before = written.size();
  auto wrote = co_await write_all(std::string(head) + std::string(body));
  // The failure counts the bytes of head plus body that were taken before it.
  if (!wrote) co_return std::unexpected(core::WriteFailure{wrote.error(), written.size() - before});
  co_return std::expected<void, core::WriteFailure>{};
}

}  // namespace kelvarn::testing
