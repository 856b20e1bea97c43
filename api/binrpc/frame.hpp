#pragma once
// Binary-RPC frames, the same in both directions: the 4-byte length frame
// (core/net/frame.hpp) holding one message as JSON text, at most 8 MiB.
// Frames follow one another with nothing between them.

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <asio/awaitable.hpp>

#include "api/net/stream_io.hpp"
#include "core/net/frame.hpp"

namespace kelvarn::api::binrpc {

// Largest payload of a frame, in either direction; exactly this size is allowed.
inline constexpr std::size_t kMaxFramePayload = std::size_t{8} * 1024 * 1024;
using core::kFrameHeaderSize;

enum class FrameErrc {
  too_long = 1,  // a length above kMaxFramePayload
  truncated,     // the input ended inside a frame
};

const std::error_category& frame_category();
std::error_code make_error_code(FrameErrc e);

// Reads the next frame's payload into `payload`, replacing what it held: true;
// false when the input ended cleanly, right after a complete frame (or before
// any). A length above the limit fails before any payload byte is read; memory
// grows with the bytes that arrive, not with the length announced. The frame
// must be whole by `complete_by` when given (see BufferedReader).
asio::awaitable<IoResult<bool>> read_frame(BufferedReader& reader, std::string& payload,
                                           BufferedReader::Deadline* complete_by = nullptr);

// Appends one frame holding `payload` to `out`; FrameErrc::too_long, and
// nothing appended, for a payload above the limit.
std::error_code append_frame(std::string& out, std::string_view payload);

}  // namespace kelvarn::api::binrpc

template <>
struct std::is_error_code_enum<kelvarn::api::binrpc::FrameErrc> : std::true_type {};
