/*
 * Sends JSON values and carries out framed JSON-RPC exchanges. serialize writes compact text and
 * refuses it if it is not valid UTF-8. write_json_line sends one value as a line and wipes the
 * text afterwards. json_rpc_call builds a request, writes it as one length frame and reads one
 * reply frame through read_reply_frame. It then takes the reply apart with interpret_framed_reply,
 * which uses json_rpc_error_fields to decide between error and result. bounded_call puts a
 * deadline on any such call, and every failure becomes an Ipc error tagged with its phase.
 */
#include "core/transport/framing.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/crypto/crypto.hpp"
#include "core/json/source.hpp"
#include "core/json/writer.hpp"
#include "core/net/frame.hpp"
#include "core/runtime/deadline.hpp"

namespace kelvarn::core {

namespace {

KelvarnError ipc(IpcPhase phase, std::string message) {
  return KelvarnError::ipc(phase, std::move(message));
}

// Compact JSON text of `value`, or why it cannot be sent: every text the
// service sends is valid UTF-8, and a value built from other bytes would put
// invalid JSON on the wire.
std::optional<std::string> serialize(const nlohmann::json& value, std::string& text) {
  text.reserve(128);
  json::append_json_text(text, value);
  // The check runs over the whole text after it is written, so an invalid string anywhere in the
  // value fails it, with the partial text left in `text`.
  if (!is_valid_utf8(text)) return "a string is not valid UTF-8";
  return std::nullopt;
}

}  // namespace

// The value and its newline go out in two writes, each failing with its own text.
asio::awaitable<Result<void>> write_json_line(ByteStream& writer, const nlohmann::json& value,
                                              std::string_view label) {
  // The value may hold a secret (a family seed), so its text is reserved up
  // front, not reallocated as it grows, and wiped once written.
  std::string text;
  text.reserve(kReadBufferSize);
  // The guard runs on every way out of the coroutine: success, each error return, and destruction
  // of a cancelled frame.
  crypto::WipeOnExit wipe_text{[&] { crypto::wipe(text); }};
  if (auto why = serialize(value, text)) {
    co_return std::unexpected(
        ipc(IpcPhase::serialization(), fmt::format("{} request serialize: {}", label, *why)));
  }
  if (auto wrote = co_await writer.write_all(text); !wrote) {
    co_return std::unexpected(
        ipc(IpcPhase::write(), fmt::format("{} write: {}", label, wrote.error().message())));
  }
  // If only this write fails, the peer has already received the value without its line end.
  if (auto wrote = co_await writer.write_all("\n"); !wrote) {
    co_return std::unexpected(
        ipc(IpcPhase::write(), fmt::format("{} newline: {}", label, wrote.error().message())));
  }
  co_return Result<void>{};
}

// Returns nothing when the reply is not an object or has no "error" member. Otherwise it returns a
// code and message, defaulting to -1 and "Unknown error" for any part that is missing or of the
// wrong type.
std::optional<std::pair<std::int64_t, std::string>> json_rpc_error_fields(
    const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto error = reply.find("error");
  if (error == reply.end()) return std::nullopt;
  std::int64_t code = -1;
  std::string message = "Unknown error";
  if (error->is_object()) {
    if (const auto c = error->find("code"); c != error->end()) {
      // Unsigned is checked first, since an unsigned number also counts as an integer. For
      // example, 9223372036854775808 is over the int64 maximum, so the code stays -1.
      if (c->is_number_unsigned()) {
        const auto v = c->get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          code = static_cast<std::int64_t>(v);
        }
      } else if (c->is_number_integer()) {
        code = c->get<std::int64_t>();
      }
    }
    if (const auto m = error->find("message"); m != error->end() && m->is_string()) {
      message = m->get<std::string>();
    }
  }
  return std::pair{code, std::move(message)};
}

// Read errors name only the label, not the method, as the tests' texts show.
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
      break;
  }
  co_return std::unexpected(
      ipc(IpcPhase::read(), fmt::format("{} response read: {}", label, failed.error.message())));
}

// The order decides precedence: a parse failure comes first, then any "error" member, even one
// beside a result, and only then the result.
Result<nlohmann::json> interpret_framed_reply(std::string_view payload, std::string_view label,
                                              std::string_view method) {
  json::ReadError parse_error;
  std::optional<nlohmann::json> reply = json::parse_json(payload, parse_error);
  if (!reply) {
    return std::unexpected(
        ipc(IpcPhase::invalid_json(),
            fmt::format("{} {} response parse: {}", label, method, parse_error.message)));
  }
  if (auto error = json_rpc_error_fields(*reply)) {
    return std::unexpected(ipc(IpcPhase::json_rpc_error(error->first),
                               fmt::format("{} {}: {}", label, method, error->second)));
  }
  if (reply->is_object()) {
    // A "result" of null still counts as present and is returned as null.
    if (const auto result = reply->find("result"); result != reply->end()) {
      return std::move(*result);
    }
  }
  return std::unexpected(
      ipc(IpcPhase::no_result(), fmt::format("{} {}: missing result field", label, method)));
}

asio::awaitable<Result<nlohmann::json>> json_rpc_call(ByteStream& stream, std::string_view method,
                                                      const nlohmann::json& params,
                                                      std::uint64_t id, std::string_view label) {
  // The request object is serialized in sorted key order: id, jsonrpc, method, params.
  nlohmann::json request = nlohmann::json::object();
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = std::string(method);
  request["params"] = params;
  std::string payload;
  // The request is checked as a whole before any byte is written.
  if (auto why = serialize(request, payload)) {
    co_return std::unexpected(
        ipc(IpcPhase::serialization(), fmt::format("{}: request serialize: {}", label, *why)));
  }
  // The uint32 maximum is the most a 4-byte length can announce; a larger payload fails as
  // serialization and is never written.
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

  // The reply is read through a buffered reader built only after the request is fully written.
  BufferedReader reader(stream);
  auto reply = co_await read_reply_frame(reader, label);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return interpret_framed_reply(*reply, label, method);
}

asio::awaitable<Result<nlohmann::json>> bounded_call(asio::awaitable<Result<nlohmann::json>> call,
                                                     std::chrono::milliseconds limit,
                                                     std::string_view label,
                                                     std::string_view method) {
  // Copies: the texts must outlive the cancelled call's last step.
  const std::string what = fmt::format("{} {}", label, method);
  // The deadline is measured on the steady clock from the moment of the call, and it cancels the
  // wrapped call once reached.
  auto out = co_await before_deadline(std::chrono::steady_clock::now() + limit, std::move(call));
  if (!out) {
    // An expiry is always reported as a read timeout, whatever step the call had reached.
    co_return std::unexpected(
        ipc(IpcPhase::read(), fmt::format("{}: read timeout ({})", what, format_limit(limit))));
  }
  co_return std::move(*out);
}

}  // namespace kelvarn::core
