/*
 * Runs one JSON-RPC call as newline-terminated lines on a Unix socket. call_line_peer sets one
 * deadline and uses connect_line_peer to check the socket directory, connect and run an optional
 * handshake. line_exchange then writes the request through write_json_line, reads one reply line
 * and passes it to interpret_line_reply. Values may carry secrets, so the request, the line, the
 * parsed reply and the reader's buffer are wiped when their scope exits. The reply's "result"
 * comes back as its raw text.
 */
#include "core/transport/line_client.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/crypto/crypto.hpp"
#include "core/json/source.hpp"
#include "core/log.hpp"
#include "core/runtime/deadline.hpp"
#include "core/transport/connect.hpp"
#include "core/transport/json_rpc.hpp"

namespace kelvarn::core {

namespace {

// Room reserved for a request or reply line, so that building it does not
// reallocate: a reallocation would free a copy of a secret unwiped.
constexpr std::size_t kLineReserve = kReadBufferSize;

// Overwrites every string that `value` holds (object keys aside).
void wipe_strings(nlohmann::json& value) {
  if (value.is_string()) {
    crypto::wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    // The recursion reaches strings inside arrays and objects at any depth.
    for (auto& member : value) wipe_strings(member);
  }
}

// The text of the top-level "result" member of an object known to be valid
// JSON; its last occurrence, as the parsed value holds it.
std::string_view result_text(std::string_view object) {
  json::TextSource src(object);
  std::string_view found;
  // Anything that is not an object gives an empty view.
  if (!src.begin_object()) return found;
  std::string_view key;
  while (src.next_key(key) == json::Next::Item) {
    const bool is_result = key == "result";
    const std::size_t start = src.position();
    if (!src.skip_value()) break;
    // Each later "result" key overwrites `found`, matching the parsed value: for
    // {"result":1,"result":2} the text is "2". The span from start to the new position is trimmed
    // of surrounding white space.
    if (is_result) found = trim_white_space(object.substr(start, src.position() - start));
  }
  return found;
}

// Runs the peer's handshake on the new stream before `deadline`: its failure
// text, or none.
asio::awaitable<std::optional<std::string>> handshake_failure(
    const LineHandshake& handshake, ByteStream& stream,
    std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit) {
  auto run = handshake.run(stream);
  auto outcome = co_await before_deadline(deadline, std::move(run));
  // An empty outcome from before_deadline means the deadline passed before the handshake finished.
  if (!outcome) co_return fmt::format("timed out after {}", format_limit(limit));
  // The handshake's own error text is passed on as the failure.
  if (!*outcome) co_return std::move(outcome->error());
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<Result<void>> write_json_line(ByteStream& writer, const nlohmann::json& value,
                                              std::string_view label) {
  // The value may hold a secret (a family seed), so its text is reserved up
  // front, not reallocated as it grows, and wiped once written.
  std::string text;
  text.reserve(kReadBufferSize);
  // The wipe runs on every exit, including the serialization failure below.
  crypto::WipeOnExit wipe_text{[&] { crypto::wipe(text); }};
  if (auto why = append_request_text(text, value)) {
    co_return std::unexpected(KelvarnError::ipc(
        IpcPhase::serialization(), fmt::format("{} request serialize: {}", label, *why)));
  }
  auto wrote = co_await writer.write_gathered(text, "\n");
  if (!wrote) {
    // The written count tells which buffer failed: a 40-byte text with 40 bytes written names
    // "newline", while fewer names "write".
    const std::string_view step = wrote.error().written < text.size() ? "write" : "newline";
    co_return std::unexpected(KelvarnError::ipc(
        IpcPhase::write(), fmt::format("{} {}: {}", label, step, wrote.error().error.message())));
  }
  co_return Result<void>{};
}

std::string reply_read_error_text(std::error_code ec) {
  // Only an over-long line gets a message naming kMaxReplyLine; every other code uses its own
  // message.
  if (ec == StreamErrc::line_too_long) {
    return fmt::format("reply line exceeds the limit of {} bytes", kMaxReplyLine);
  }
  return ec.message();
}

asio::awaitable<Result<std::unique_ptr<ByteStream>>> connect_line_peer(
    const LinePeer& peer, std::chrono::steady_clock::time_point deadline,
    std::chrono::milliseconds limit) {
  const std::string& socket_path = peer.socket_path;
  if (peer.unusable_socket_dir) {
    // The callback returns a reason when the directory must not be used. The call then fails
    // before any connect, and the reason is logged at ERROR.
    if (auto why = peer.unusable_socket_dir(socket_path)) {
      const std::string dir = std::filesystem::path(socket_path).parent_path().string();
      log_target(peer.log_target).error("Socket directory {} is not used: {}", dir, *why);
      co_return std::unexpected(KelvarnError::ipc(
          IpcPhase::connect(),
          fmt::format("UDS connection to {} refused: socket directory {} is not used: {}",
                      socket_path, dir, *why)));
    }
  }
  const TransportEndpoint endpoint{TransportEndpoint::Uds{socket_path}};
  auto connect = connect_endpoint(endpoint);
  // The connect is bounded by the same deadline as the rest of the call.
  auto connected = co_await before_deadline(deadline, std::move(connect));
  if (!connected) {
    co_return std::unexpected(KelvarnError::ipc(
        IpcPhase::connect(), fmt::format("UDS connection to {} failed: timed out after {}",
                                         socket_path, format_limit(limit))));
  }
  // The connect's own Ipc error is passed on as it is.
  if (!*connected) co_return std::unexpected(std::move(connected->error()));
  std::unique_ptr<ByteStream> stream = std::move(**connected);
  if (!peer.handshake) co_return stream;

  auto handshake = handshake_failure(*peer.handshake, *stream, deadline, limit);
  const std::optional<std::string> why = co_await std::move(handshake);
  if (!why) co_return stream;  // the calls go on in plain lines
  // A handshake failure is logged at WARN and returned as a connect error, so the stream is closed
  // without any request.
  log_target(peer.log_target).warn("{} error={}", peer.handshake->failure, *why);
  co_return std::unexpected(
      KelvarnError::ipc(IpcPhase::connect(), fmt::format("{}: {}", peer.handshake->failure, *why)));
}

Result<std::string> interpret_line_reply(std::string_view line, std::string_view label,
                                         std::string_view method) {
  // Trimming removes the trailing newline and white space, and the same trimmed text serves both
  // the parser and result_text, so their positions agree.
  const std::string_view trimmed = trim_white_space(line);
  auto reply = parse_reply(trimmed, label, method);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The parsed reply is wiped on return, after the result text has been copied into the returned
  // string.
  crypto::WipeOnExit wipe_reply{[&] { wipe_strings(*reply); }};
  auto result = reply_result(*reply, label, method, "unknown error");
  if (!result) return std::unexpected(std::move(result.error()));
  // The result is copied from the line's text, not re-serialized, so the caller gets it exactly as
  // the peer wrote it.
  return std::string(result_text(trimmed));
}

asio::awaitable<Result<std::string>> line_exchange(ByteStream& writer, BufferedReader& reader,
                                                   std::string_view label, std::string_view method,
                                                   std::uint64_t id, nlohmann::json params,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   std::chrono::milliseconds limit) {
  nlohmann::json request = json_rpc_request(id, method, std::move(params));
  // The request's strings are wiped on every exit, whether or not the write succeeds.
  crypto::WipeOnExit wipe_request{[&] { wipe_strings(request); }};

  auto write = write_json_line(writer, request, label);
  auto wrote = co_await before_deadline(deadline, std::move(write));
  if (!wrote) {
    co_return std::unexpected(KelvarnError::ipc(
        IpcPhase::write(),
        fmt::format("{} {}: write timeout ({})", label, method, format_limit(limit))));
  }
  if (!*wrote) co_return std::unexpected(std::move(wrote->error()));

  std::string line;
  line.reserve(kLineReserve);
  // Both the line and the reader's internal buffer may hold the reply's secrets, so both are wiped
  // on exit.
  crypto::WipeOnExit wipe_reply{[&] {
    crypto::wipe(line);
    reader.wipe();
  }};
  // A line longer than kMaxReplyLine fails with line_too_long, which reply_read_error_text turns
  // into text naming the limit.
  auto read = reader.read_line(line, kMaxReplyLine);
  auto got = co_await before_deadline(deadline, std::move(read));
  if (!got) {
    co_return std::unexpected(KelvarnError::ipc(
        IpcPhase::read(),
        fmt::format("{} {}: read timeout ({})", label, method, format_limit(limit))));
  }
  if (!*got) {
    co_return std::unexpected(KelvarnError::ipc(
        IpcPhase::read(), fmt::format("{} read: {}", label, reply_read_error_text(got->error()))));
  }
  // The reply is interpreted before the wipe runs, because the return value is built first.
  co_return interpret_line_reply(line, label, method);
}

asio::awaitable<Result<std::string>> call_line_peer(LinePeer peer, std::string_view label,
                                                    std::string_view method, std::uint64_t id,
                                                    nlohmann::json params,
                                                    std::chrono::milliseconds limit) {
  // One deadline over the whole call: connect, handshake, request and reply.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto connect = connect_line_peer(peer, deadline, limit);
  auto stream = co_await std::move(connect);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // The reader wraps the same stream used for writing; both live until the exchange finishes, and
  // the stream is closed when `stream` goes out of scope.
  BufferedReader reader(**stream);
  auto exchange =
      line_exchange(**stream, reader, label, method, id, std::move(params), deadline, limit);
  co_return co_await std::move(exchange);
}

}  // namespace kelvarn::core
