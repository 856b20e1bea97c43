#include "core/klar/frame.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace kelvarn::core::klar {

namespace {

KelvarnError too_large(IpcPhase phase, std::size_t length) {
  return KelvarnError::ipc(
      phase, fmt::format("KLAR frame too large: {} bytes (max {})", length, kMaxKlarFrame));
}

}  // namespace

asio::awaitable<Result<std::string>> read_frame(BufferedReader& reader) {
  std::string header;
  if (auto read = co_await reader.read_exact(header, 4); !read) {
    // The Phase-3 loop takes "end of file" here for a client that closed
    // between frames.
    const std::string why = read.error() == make_error_code(StreamErrc::early_eof)
                                ? std::string("unexpected end of file")
                                : read.error().message();
    co_return std::unexpected(
        KelvarnError::ipc(IpcPhase::read(), fmt::format("KLAR frame length read: {}", why)));
  }
  const auto byte = [&](std::size_t k) {
    return std::uint32_t{static_cast<std::uint8_t>(header[k])};
  };
  const std::uint32_t length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  // Checked before any of the body is read or allocated.
  if (length > kMaxKlarFrame) co_return std::unexpected(too_large(IpcPhase::read(), length));

  // The body grows with the bytes that arrive, so a peer that announces a
  // large frame and sends nothing holds no large buffer.
  std::string body;
  if (auto read = co_await reader.read_exact(body, length, BufferedReader::Part::Continues);
      !read) {
    co_return std::unexpected(KelvarnError::ipc(
        IpcPhase::read(), fmt::format("KLAR frame body read: {}", read.error().message())));
  }
  co_return body;
}

asio::awaitable<Result<void>> write_frame(ByteStream& writer, std::string_view body) {
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    co_return std::unexpected(KelvarnError::ipc(
        IpcPhase::write(), fmt::format("KLAR frame too large: {} bytes", body.size())));
  }
  if (body.size() > kMaxKlarFrame)
    co_return std::unexpected(too_large(IpcPhase::write(), body.size()));

  const auto length = static_cast<std::uint32_t>(body.size());
  const std::array<char, 4> header{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                                   static_cast<char>(length >> 8), static_cast<char>(length)};
  if (auto wrote = co_await writer.write_all(std::string_view(header.data(), header.size()));
      !wrote) {
    co_return std::unexpected(KelvarnError::ipc(
        IpcPhase::write(), fmt::format("KLAR frame length write: {}", wrote.error().message())));
  }
  if (!body.empty()) {
    if (auto wrote = co_await writer.write_all(body); !wrote) {
      co_return std::unexpected(KelvarnError::ipc(
          IpcPhase::write(), fmt::format("KLAR frame body write: {}", wrote.error().message())));
    }
  }
  co_return Result<void>{};
}

}  // namespace kelvarn::core::klar
