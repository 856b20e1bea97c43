#pragma once
// The 4-byte length frame: the payload's length, most significant byte
// first, then that many payload bytes. Each protocol that uses it has its own
// limit and its own error texts; these functions take the limit and say which
// step failed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "core/net/stream_io.hpp"

namespace kelvarn::core {

inline constexpr std::size_t kFrameHeaderSize = 4;

// The header of a frame of `length` payload bytes.
std::array<char, kFrameHeaderSize> frame_header(std::uint32_t length);

// Appends one frame holding `payload` (at most 0xFFFFFFFF bytes) to `out`.
void append_frame(std::string& out, std::string_view payload);

// Why a frame was not read or written.
struct FrameError {
  enum class Step : std::uint8_t {
    Length,   // reading or writing the header failed
    TooLong,  // the length is above the limit: nothing of the payload moved
    Payload,  // reading or writing the payload failed
  };
  Step step;
  std::error_code error;     // Length, Payload: the stream's error
  std::uint64_t length = 0;  // TooLong: the length announced or asked for
};

// Reads the next frame's payload into `payload`, replacing what it held. The
// header begins a message and the payload goes on with it, as the reader's
// time limits see them; `complete_by`, when given, bounds both and moves on
// by any time spent waiting for memory. A length above `limit`
// fails before any of the payload is read, and the payload grows with the
// bytes that arrive, not with the length announced.
asio::awaitable<std::expected<void, FrameError>> read_frame(
    BufferedReader& reader, std::string& payload, std::size_t limit,
    BufferedReader::Deadline* complete_by = nullptr);

// Writes one frame, header and payload in one gathered write. A payload
// above `limit` (itself at most 0xFFFFFFFF) writes nothing.
asio::awaitable<std::expected<void, FrameError>> write_frame(ByteStream& stream,
                                                             std::string_view payload,
                                                             std::size_t limit);

}  // namespace kelvarn::core
