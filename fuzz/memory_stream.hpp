#pragma once
// Running the connection code over an in-memory input, for the fuzz targets:
// a byte stream that yields the input in chunks, and a runner that drives one
// coroutine to its end.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "core/net/stream_io.hpp"

namespace kelvarn::fuzz {

// Runs `task` on a fresh io_context until nothing is left to run.
template <class T>
T run_to_completion(asio::awaitable<T> task) {
  asio::io_context ctx;
  std::optional<T> result;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result.emplace(std::move(value));
  });
  ctx.run();
  if (!result) __builtin_trap();  // the task never completed
  return std::move(*result);
}

// A ByteStream that yields the input in chunks of varying size (so that line,
// header and frame boundaries fall everywhere in the reader's buffer), then
// the end of the stream; writes are counted and dropped.
class MemoryStream final : public core::ByteStream {
 public:
  explicit MemoryStream(std::string_view input) : input_(input) {}

  asio::awaitable<core::IoResult<std::size_t>> read_some(asio::mutable_buffer buf) override {
    static constexpr std::array<std::size_t, 4> kChunks{1, 7, 64, 4096};
    const std::size_t n = std::min({buf.size(), input_.size(), kChunks[reads_++ % kChunks.size()]});
    if (n > 0) std::memcpy(buf.data(), input_.data(), n);
    input_.remove_prefix(n);
    co_return n;
  }

  asio::awaitable<core::IoResult<void>> write_all(std::string_view bytes) override {
    written_ += bytes.size();
    co_return core::IoResult<void>{};
  }

  void shutdown_send() override {}
  void close() override { input_ = {}; }
  void cancel() override {}

  std::size_t bytes_written() const { return written_; }

 private:
  std::string_view input_;
  std::size_t reads_ = 0;
  std::size_t written_ = 0;
};

}  // namespace kelvarn::fuzz
