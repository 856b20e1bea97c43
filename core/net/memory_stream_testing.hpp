#pragma once
// A byte stream over memory for tests of the stream readers and writers.

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "core/net/stream_io.hpp"

namespace kelvarn::core::testing {

// Yields its input in chunks of at most `chunk` bytes, then the end of the
// stream (or `read_error`, when set); keeps what is written, or, once
// `write_error` is set, takes `write_room` bytes more and then fails with it,
// as a socket would. A gathered write is one write.
class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::string input = {}, std::size_t chunk = 1)
      : input_(std::move(input)), chunk_(chunk) {}

  std::error_code read_error;
  std::error_code write_error;
  std::size_t write_room = 0;
  std::string written;
  // The buffer the last read filled: a reader's own buffer, to look into.
  asio::mutable_buffer last_read;

  asio::awaitable<IoResult<std::size_t>> read_some(asio::mutable_buffer buf) override {
    const std::size_t n = std::min({buf.size(), chunk_, input_.size() - pos_});
    last_read = buf;
    if (n == 0 && read_error) co_return std::unexpected(read_error);
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<IoResult<void>> write_all(std::string_view bytes) override {
    if (write_error) {
      const std::size_t n = std::min(write_room, bytes.size());
      written.append(bytes.substr(0, n));
      write_room -= n;
      if (n < bytes.size() || bytes.empty()) co_return std::unexpected(write_error);
    } else {
      written.append(bytes);
    }
    co_return IoResult<void>{};
  }
  asio::awaitable<std::expected<void, WriteFailure>> write_gathered(
      std::string_view head, std::string_view body) override {
    const std::size_t before = written.size();
    auto wrote = co_await write_all(std::string(head) + std::string(body));
    if (!wrote) co_return std::unexpected(WriteFailure{wrote.error(), written.size() - before});
    co_return std::expected<void, WriteFailure>{};
  }
  void shutdown_send() override {}
  void close() override {}
  void cancel() override {}

 private:
  std::string input_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
};

}  // namespace kelvarn::core::testing
