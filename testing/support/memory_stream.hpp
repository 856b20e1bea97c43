#pragma once
// A byte stream over memory for tests of the stream readers and writers.

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/net/stream_io.hpp"

namespace kelvarn::testing {

// Yields its input in chunks of at most `chunk` bytes, then the end of the
// stream (or `read_error`, when set); keeps what is written, or, once
// `write_error` is set, takes `write_room` bytes more and then fails with it,
// as a socket would. A gathered write is one write.
class MemoryStream final : public core::ByteStream {
 public:
  explicit MemoryStream(std::string input = {}, std::size_t chunk = 1)
      : input_(std::move(input)), chunk_(chunk) {}

  std::error_code read_error;
  std::error_code write_error;
  std::size_t write_room = 0;
  std::string written;
  // The buffer the last read filled: a reader's own buffer, to look into.
  asio::mutable_buffer last_read;

  asio::awaitable<core::IoResult<std::size_t>> read_some(asio::mutable_buffer buf) override;
  asio::awaitable<core::IoResult<void>> write_all(std::string_view bytes) override;
  asio::awaitable<std::expected<void, core::WriteFailure>> write_gathered(
      std::string_view head, std::string_view body) override;
  void shutdown_send() override {}
  void close() override {}
  void cancel() override {}

 private:
  std::string input_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
};

}  // namespace kelvarn::testing
