/*
 * Writes and reads frames made of a 4-byte big-endian payload length followed by the payload.
 * read_frame reads the header as the start of a message and the payload as its continuation, and
 * checks the length against the caller's limit between the two reads. write_frame checks the limit
 * first and then sends header and payload in one gathered write. When that write fails, the error
 * is put on the header or the payload by how many bytes had gone out.
 */
#include "core/net/frame.hpp"

namespace kelvarn::core {

std::array<char, kFrameHeaderSize> frame_header(std::uint32_t length) {
  // Each cast keeps the low 8 bits of its shift. For example, 0x01020304 becomes the bytes 01 02
  // 03 04.
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

void append_frame(std::string& out, std::string_view payload) {
  // The header matches the payload only while the payload is at most 0xFFFFFFFF bytes, as the
  // header file requires.
  const auto header = frame_header(static_cast<std::uint32_t>(payload.size()));
  out.append(header.data(), header.size());
  out.append(payload);
}

asio::awaitable<std::expected<void, FrameError>> read_frame(BufferedReader& reader,
                                                            std::string& payload, std::size_t limit,
                                                            BufferedReader::Deadline* complete_by) {
  using Step = FrameError::Step;
  // Clearing first makes start zero for read_exact, so a failed read leaves payload empty instead
  // of holding the old contents.
  payload.clear();
  std::string header;
  // Begins releases the previous message's memory claim. It also means the wait for the header's
  // first byte has no progress limit, so idle connections are kept.
  auto read = co_await reader.read_exact(header, kFrameHeaderSize, BufferedReader::Part::Begins,
                                         complete_by);
  if (!read) co_return std::unexpected(FrameError{Step::Length, read.error()});
  std::uint32_t length = 0;
  // The unsigned char cast stops bytes of 0x80 and above from sign-extending. For example, 00 00
  // 00 03 gives 3.
  for (const char byte : header) length = (length << 8) | static_cast<unsigned char>(byte);
  // On this path no payload byte has been taken, so the payload stays buffered in the reader.
  if (length > limit) co_return std::unexpected(FrameError{Step::TooLong, {}, length});

  // With Continues, even the payload's first byte is waited for under the progress limit.
  read = co_await reader.read_exact(payload, length, BufferedReader::Part::Continues, complete_by);
  if (!read) co_return std::unexpected(FrameError{Step::Payload, read.error()});
  co_return std::expected<void, FrameError>{};
}

asio::awaitable<std::expected<void, FrameError>> write_frame(ByteStream& stream,
                                                             std::string_view payload,
                                                             std::size_t limit) {
  using Step = FrameError::Step;
  if (payload.size() > limit)
    co_return std::unexpected(FrameError{Step::TooLong, {}, payload.size()});
  const auto header = frame_header(static_cast<std::uint32_t>(payload.size()));
  const std::string_view head(header.data(), header.size());
  auto wrote = co_await stream.write_gathered(head, payload);
  if (!wrote) {
    // With a 4-byte header, 3 bytes written gives Length and 4 or more gives Payload.
    const Step step = wrote.error().written < header.size() ? Step::Length : Step::Payload;
    co_return std::unexpected(FrameError{step, wrote.error().error});
  }
  co_return std::expected<void, FrameError>{};
}

}  // namespace kelvarn::core
