#pragma once
// KLAR frames: the 4-byte length frame (core/net/frame.hpp) with a body of at
// most 16 MiB. They carry the framed handshake's messages and, after the switch,
// the encrypted Phase-3 frames.

#include <cstddef>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/net/stream_io.hpp"

namespace kelvarn::core::klar {

inline constexpr std::size_t kMaxKlarFrame = std::size_t{16} * 1024 * 1024;

// The next frame's body. Failures are Ipc errors of phase Read: "KLAR frame
// too large: {} bytes (max {})" (checked before anything is allocated),
// "KLAR frame length read: {}" (the end of the stream there reads
// "unexpected end of file"), "KLAR frame body read: {}" (a body cut short
// reads "early eof").
asio::awaitable<Result<std::string>> read_frame(BufferedReader& reader);

// Writes the length and the body, in one write. Failures are Ipc errors of phase Write:
// "KLAR frame too large: {} bytes (max {})" (nothing written), "KLAR frame
// length write: {}", "KLAR frame body write: {}".
asio::awaitable<Result<void>> write_frame(ByteStream& writer, std::string_view body);

}  // namespace kelvarn::core::klar
