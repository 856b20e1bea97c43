#include "api/binrpc/frame.hpp"

#include <array>
#include <cstdint>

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
    return "unknown frame error";
  }
};

}  // namespace

const std::error_category& frame_category() {
  static const FrameCategory category;
  return category;
}

std::error_code make_error_code(FrameErrc e) {
  return {static_cast<int>(e), frame_category()};
}

asio::awaitable<IoResult<bool>> read_frame(BufferedReader& reader, std::string& payload,
                                           BufferedReader::Deadline complete_by) {
  payload.clear();
  // Nothing at all before the length: the peer closed between two frames.
  auto next = co_await reader.peek(complete_by);
  if (!next) co_return std::unexpected(next.error());
  if (!*next) co_return false;

  std::string header;
  auto read =
      co_await reader.read_exact(header, kFrameHeaderSize, BufferedReader::Part::Begins, complete_by);
  if (!read) {
    if (read.error() == StreamErrc::early_eof) co_return std::unexpected(FrameErrc::truncated);
    co_return std::unexpected(read.error());
  }
  std::uint32_t length = 0;
  for (unsigned char byte : header) length = (length << 8) | byte;
  if (length > kMaxFramePayload) co_return std::unexpected(FrameErrc::too_long);

  read = co_await reader.read_exact(payload, length, BufferedReader::Part::Continues, complete_by);
  if (!read) {
    if (read.error() == StreamErrc::early_eof) co_return std::unexpected(FrameErrc::truncated);
    co_return std::unexpected(read.error());
  }
  co_return true;
}

std::error_code append_frame(std::string& out, std::string_view payload) {
  if (payload.size() > kMaxFramePayload) return FrameErrc::too_long;
  const auto n = static_cast<std::uint32_t>(payload.size());
  const std::array<char, kFrameHeaderSize> header = {
      static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
      static_cast<char>(n)};
  out.append(header.data(), header.size());
  out.append(payload);
  return {};
}

}  // namespace kelvarn::api::binrpc
