/*
 * Frames binary-RPC payloads on top of the core framing, and reports its two failures as
 * std::error_code values in a category of their own. read_frame tells three cases apart: a clean
 * end between frames, which yields false; a stream cut inside a frame, which is truncated; and a
 * length over kMaxFramePayload, which is too_long. Other stream errors pass through unchanged.
 * append_frame refuses an oversize payload before writing anything.
 */
#include "api/binrpc/frame.hpp"

namespace kelvarn::api::binrpc {

namespace {

class FrameCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "binrpc frame"; }
  std::string message(int value) const override {
    switch (static_cast<FrameErrc>(value)) {
      case FrameErrc::too_long:
        return "frame length above the limit of 8388608 bytes";
      case FrameErrc::truncated:
        return "the stream ended inside a frame";
    }
    // Reached for values outside FrameErrc.
    return "unknown frame error";
  }
};

}  // namespace

const std::error_category& frame_category() {
  // A single category object for the whole program, so error codes from different calls compare
  // equal by category.
  static const FrameCategory category;
  return category;
}

// The overload std::error_code's enum constructor finds by argument-dependent lookup, letting
// FrameErrc values be returned as error codes.
std::error_code make_error_code(FrameErrc e) {
  return {static_cast<int>(e), frame_category()};
}

asio::awaitable<IoResult<bool>> read_frame(BufferedReader& reader, std::string& payload,
                                           BufferedReader::Deadline* complete_by) {
  payload.clear();
  // Nothing at all before the length: the peer closed between two frames.
  auto next = co_await reader.peek(complete_by);
  if (!next) co_return std::unexpected(next.error());
  // The stream ended before any byte of a new frame: a clean end, not an error.
  if (!*next) co_return false;

  auto read = co_await core::read_frame(reader, payload, kMaxFramePayload, complete_by);
  if (read) co_return true;
  if (read.error().step == core::FrameError::Step::TooLong) {
    co_return std::unexpected(FrameErrc::too_long);
  }
  if (read.error().error == StreamErrc::early_eof) co_return std::unexpected(FrameErrc::truncated);
  co_return std::unexpected(read.error().error);
}

std::error_code append_frame(std::string& out, std::string_view payload) {
  // Checked before appending, so `out` is left untouched on refusal.
  if (payload.size() > kMaxFramePayload) return FrameErrc::too_long;
  core::append_frame(out, payload);
  return {};
}

}  // namespace kelvarn::api::binrpc
