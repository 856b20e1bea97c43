/*
 * Makes one framed JSON-RPC call. connect_and_call opens the Unix socket, takes an id and runs
 * json_rpc_call, which serializes the request, writes it as one length frame, reads one reply
 * frame with read_reply_frame and takes it apart with interpret_framed_reply. bounded_call puts a
 * deadline on any such call coroutine and turns an expiry into a read-timeout error.
 * call_framed_peer joins the two, so one limit covers connecting, writing and reading. Every error
 * is an Ipc error tagged with its phase and opening with the caller's label.
 */
#include "core/transport/framed_client.hpp"

#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/net/frame.hpp"
#include "core/runtime/deadline.hpp"
#include "core/text/utf8.hpp"
#include "core/transport/connect.hpp"
#include "core/transport/json_rpc.hpp"

namespace kelvarn::core {

namespace {

KelvarnError ipc(IpcPhase phase, std::string message) {
  return KelvarnError::ipc(phase, std::move(message));
}

// Owned parameters are copied into the coroutine frame, so they stay valid while the call is
// suspended.
asio::awaitable<Result<nlohmann::json>> connect_and_call(std::filesystem::path socket,
                                                         std::string method, nlohmann::json params,
                                                         std::function<std::uint64_t()> take_id,
                                                         std::string_view label, bool* connected) {
  // The native path text goes through utf8_lossy before it becomes the endpoint's path.
  const TransportEndpoint endpoint{TransportEndpoint::Uds{utf8_lossy(socket.native())}};
  auto stream = co_await connect_endpoint(endpoint);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // Set only after the connect succeeds, so the caller can tell a connect failure from a later
  // one, even after a timeout.
  if (connected != nullptr) *connected = true;
  // Taken after connecting, so a failed connect uses up no id.
  const std::uint64_t id = take_id();
  // The stream is owned by this frame, so the connection closes when the coroutine ends, whatever
  // the outcome.
  co_return co_await json_rpc_call(**stream, method, params, id, label);
}

}  // namespace

// Maps each failing frame step to its own text. For example, an announced length of 8388609 reads
// "reply frame of 8388609 bytes exceeds the limit of 8388608 bytes", and no payload is read.
asio::awaitable<Result<std::string>> read_reply_frame(BufferedReader& reader,
                                                      std::string_view label) {
  std::string payload;
  auto read = co_await read_frame(reader, payload, kMaxReplyFrame);
  if (read) co_return payload;
  const FrameError& failed = read.error();
  switch (failed.step) {
    case FrameError::Step::Length:
      co_return std::unexpected(ipc(IpcPhase::read(), fmt::format("{} response length read: {}",
                                                                  label, failed.error.message())));
    case FrameError::Step::TooLong:
      co_return std::unexpected(
          ipc(IpcPhase::read(),
              fmt::format("{} response read: reply frame of {} bytes exceeds the limit of {} bytes",
                          label, failed.length, kMaxReplyFrame)));
    case FrameError::Step::Payload:
      // A Payload failure leaves the switch and gets the general "response read" text below.
      break;
  }
  co_return std::unexpected(
      ipc(IpcPhase::read(), fmt::format("{} response read: {}", label, failed.error.message())));
}

// parse_reply handles the JSON, and reply_result separates error from result, using "Unknown
// error" where the error gives no message.
Result<nlohmann::json> interpret_framed_reply(std::string_view payload, std::string_view label,
                                              std::string_view method) {
  auto reply = parse_reply(payload, label, method);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto result = reply_result(*reply, label, method, "Unknown error");
  if (!result) return std::unexpected(std::move(result.error()));
  // reply_result yields an indirect handle to the result, so it is dereferenced twice and moved
  // out of the local reply.
  return std::move(**result);
}

asio::awaitable<Result<nlohmann::json>> json_rpc_call(ByteStream& stream, std::string_view method,
                                                      const nlohmann::json& params,
                                                      std::uint64_t id, std::string_view label) {
  const nlohmann::json request = json_rpc_request(id, method, params);
  std::string payload;
  payload.reserve(128);
  // A returned reason means the request cannot be sent, so nothing has been written yet.
  if (auto why = append_request_text(payload, request)) {
    co_return std::unexpected(
        ipc(IpcPhase::serialization(), fmt::format("{}: request serialize: {}", label, *why)));
  }
  // The frame's length field is 4 bytes, so the uint32 maximum is the largest payload that can be
  // framed; anything larger is TooLong and reported as serialization.
  auto wrote = co_await write_frame(stream, payload, std::numeric_limits<std::uint32_t>::max());
  if (!wrote) {
    const FrameError& failed = wrote.error();
    switch (failed.step) {
      case FrameError::Step::TooLong:
        co_return std::unexpected(
            ipc(IpcPhase::serialization(), fmt::format("{}: payload too large", label)));
      case FrameError::Step::Length:
        co_return std::unexpected(ipc(
            IpcPhase::write(), fmt::format("{} length write: {}", label, failed.error.message())));
      case FrameError::Step::Payload:
        co_return std::unexpected(ipc(
            IpcPhase::write(), fmt::format("{} payload write: {}", label, failed.error.message())));
    }
  }

  // The reader is built only after the write, once per call.
  BufferedReader reader(stream);
  auto reply = co_await read_reply_frame(reader, label);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return interpret_framed_reply(*reply, label, method);
}

// before_deadline gives back an empty result when the limit passes first, and that is reported as
// a read timeout.
asio::awaitable<Result<nlohmann::json>> bounded_call(asio::awaitable<Result<nlohmann::json>> call,
                                                     std::chrono::milliseconds limit,
                                                     std::string_view label,
                                                     std::string_view method) {
  // Copies: the texts must outlive the cancelled call's last step.
  const std::string what = fmt::format("{} {}", label, method);
  // The steady clock is used, so changes to the wall clock do not move the deadline.
  auto out = co_await before_deadline(std::chrono::steady_clock::now() + limit, std::move(call));
  if (!out) {
    co_return std::unexpected(
        ipc(IpcPhase::read(), fmt::format("{}: read timeout ({})", what, format_limit(limit))));
  }
  co_return std::move(*out);
}

// Creating the asio awaitable does not start it, so the connect runs inside bounded_call and the
// deadline covers it too.
asio::awaitable<Result<nlohmann::json>> call_framed_peer(std::filesystem::path socket,
                                                         std::string method, nlohmann::json params,
                                                         std::function<std::uint64_t()> take_id,
                                                         std::string_view label,
                                                         std::chrono::milliseconds limit,
                                                         bool* connected) {
  // method is copied here because bounded_call needs it again for its timeout text.
  auto call = connect_and_call(std::move(socket), method, std::move(params), std::move(take_id),
                               label, connected);
  co_return co_await bounded_call(std::move(call), limit, label, method);
}

}  // namespace kelvarn::core
