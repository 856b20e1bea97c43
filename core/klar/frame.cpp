/*
 * Adapts the shared length-prefixed frame reader and writer from core/net to KLAR's 16 MiB body
 * limit, and turns each FrameError into an Ipc error whose text names the step that failed. Reads
 * report phase Read and writes report phase Write. The FrameError step selects the message, and a
 * payload failure falls out of the switch to the body message.
 */
#include "core/klar/frame.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "core/net/frame.hpp"

namespace kelvarn::core::klar {

namespace {

// Both directions use this, so the text that states the limit is the same for reads and writes.
KelvarnError too_large(IpcPhase phase, std::size_t length) {
  return KelvarnError::ipc(
      phase, fmt::format("KLAR frame too large: {} bytes (max {})", length, kMaxKlarFrame));
}

}  // namespace

asio::awaitable<Result<std::string>> read_frame(BufferedReader& reader) {
  std::string body;
  // The shared reader fills `body` in place, and on success that string is returned unchanged.
  auto read = co_await core::read_frame(reader, body, kMaxKlarFrame);
  if (read) co_return body;
  const FrameError& failed = read.error();
  switch (failed.step) {
    case FrameError::Step::Length: {
      // The Phase-3 loop takes "end of file" here for a client that closed
      // between frames.
      const std::string why = failed.error == make_error_code(StreamErrc::early_eof)
                                  ? std::string("unexpected end of file")
                                  : failed.error.message();
      // Any other length-step failure, such as a reset connection, is reported with the stream
      // error's own message.
      co_return std::unexpected(
          KelvarnError::ipc(IpcPhase::read(), fmt::format("KLAR frame length read: {}", why)));
    }
    case FrameError::Step::TooLong:
      co_return std::unexpected(too_large(IpcPhase::read(), failed.length));
    // A payload failure leaves the switch, so the body-read message after it covers this case.
    case FrameError::Step::Payload:
      break;
  }
  co_return std::unexpected(KelvarnError::ipc(
      IpcPhase::read(), fmt::format("KLAR frame body read: {}", failed.error.message())));
}

asio::awaitable<Result<void>> write_frame(ByteStream& writer, std::string_view body) {
  auto wrote = co_await core::write_frame(writer, body, kMaxKlarFrame);
  if (wrote) co_return Result<void>{};
  const FrameError& failed = wrote.error();
  switch (failed.step) {
    case FrameError::Step::TooLong:
      // A body longer than the 32-bit length field can hold cannot be framed at all, so this text
      // leaves out "(max …)". For example, a 5 GiB body gives "KLAR frame too large: 5368709120
      // bytes".
      if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
        co_return std::unexpected(KelvarnError::ipc(
            IpcPhase::write(), fmt::format("KLAR frame too large: {} bytes", body.size())));
      }
      co_return std::unexpected(too_large(IpcPhase::write(), body.size()));
    case FrameError::Step::Length:
      co_return std::unexpected(KelvarnError::ipc(
          IpcPhase::write(), fmt::format("KLAR frame length write: {}", failed.error.message())));
    // As on the read side, a payload failure falls through to the body-write message below.
    case FrameError::Step::Payload:
      break;
  }
  co_return std::unexpected(KelvarnError::ipc(
      IpcPhase::write(), fmt::format("KLAR frame body write: {}", failed.error.message())));
}

}  // namespace kelvarn::core::klar
