/*
 * Connects to a provider's Unix socket, optionally proves family membership with the KLAR
 * initiator, then runs one JSON-RPC request and reply line exchange and pulls out the reply's
 * error or its raw result text. connect_provider and provider_exchange each race their step
 * against a deadline from the caller through before_deadline, so one deadline can cover
 * connecting, the handshake, the write and the read. interpret_provider_reply parses the line once
 * to choose between error and result. It then returns the result as a slice of the original text
 * found by result_text. Wipe guards clear every request, line and parsed value before release.
 */
#include "core/klar/provider_call.hpp"

#include <filesystem>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/crypto/crypto.hpp"
#include "core/json/source.hpp"
#include "core/json/writer.hpp"
#include "core/klar/initiator.hpp"
#include "core/log.hpp"
#include "core/runtime/deadline.hpp"
#include "core/transport/connect.hpp"
#include "core/transport/framing.hpp"

namespace kelvarn::core::klar {

namespace {

KelvarnError ipc(IpcPhase phase, std::string message) {
  return KelvarnError::ipc(phase, std::move(message));
}

// The code of a JSON-RPC error object: an integer within the signed 64-bit
// range, else -1.
std::int64_t error_code_of(const nlohmann::json& error) {
  // Anything but an object has no code and maps to -1, including a null error or an error given as
  // a string.
  if (!error.is_object()) return -1;
  const auto it = error.find("code");
  if (it == error.end()) return -1;
  // nlohmann reports non-negative integers as unsigned, so they are checked against the largest
  // int64 first: 9223372036854775808 is one past it and gives -1, while -9223372036854775808
  // arrives as signed and is kept.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(v)
               : -1;
  }
  // A fractional number such as 1.5, or a string such as "7", fails both integer checks and falls
  // through to -1.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return -1;
}

std::string error_message_of(const nlohmann::json& error) {
  // A message of another type, such as the number 7, falls back to "unknown error", the same as an
  // absent one.
  if (error.is_object()) {
    const auto it = error.find("message");
    if (it != error.end() && it->is_string()) return it->get<std::string>();
  }
  return "unknown error";
}

// Room reserved for a request or reply line, so that building it does not
// reallocate: a reallocation would free a copy of a secret unwiped.
constexpr std::size_t kLineReserve = kReadBufferSize;

// Overwrites every string that `value` holds (object keys aside).
void wipe_strings(nlohmann::json& value) {
  // Recursion through arrays and objects reaches strings at any depth, such as a Base64 seed
  // inside params; numbers, booleans and null hold no string and are passed over.
  if (value.is_string()) {
    crypto::wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& member : value) wipe_strings(member);
  }
}

// The text of the top-level "result" member of an object known to be valid
// JSON; its last occurrence, as the parsed value holds it.
std::string_view result_text(std::string_view object) {
  // Rescans the raw text instead of serialising the parsed value, which would merge a repeated key
  // inside the result. Each top-level value is skipped, and when its key is result, the span from
  // its start to the source's new position is kept, so a later result replaces an earlier one:
  // {"result":1,"result":{"b":2}} yields {"b":2}.
  json::TextSource src(object);
  std::string_view found;
  if (!src.begin_object()) return found;
  std::string_view key;
  while (src.next_key(key) == json::Next::Item) {
    const bool is_result = key == "result";
    const std::size_t start = src.position();
    if (!src.skip_value()) break;
    // Trimming drops white space around the value, so "{\"result\" : [true,null,null,null] }"
    // yields the bare array.
    if (is_result) found = trim_white_space(object.substr(start, src.position() - start));
  }
  return found;
}

}  // namespace

std::string reply_read_error_text(std::error_code ec) {
  // A line longer than kMaxProviderReplyLine gets a text naming the 1048576-byte limit; any other
  // error uses the error code's own message.
  if (ec == StreamErrc::line_too_long) {
    return fmt::format("reply line exceeds the limit of {} bytes", kMaxProviderReplyLine);
  }
  return ec.message();
}

asio::awaitable<Result<std::unique_ptr<ByteStream>>> connect_provider(
    std::string socket_path, const KlarEnvironment& env,
    std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit,
    std::string_view target, std::string_view handshake_failure) {
  // The hook is optional; when it gives a reason, no connection is attempted, and both the log and
  // the error name the socket's parent directory.
  if (env.unusable_socket_dir) {
    if (auto why = env.unusable_socket_dir(socket_path)) {
      const std::string dir = std::filesystem::path(socket_path).parent_path().string();
      log_target(target).error("Socket directory {} is not used: {}", dir, *why);
      co_return std::unexpected(ipc(
          IpcPhase::connect(),
          fmt::format("UDS connection to {} refused: socket directory {} is not used: {}",
                      socket_path, dir, *why)));
    }
  }
  const TransportEndpoint endpoint{TransportEndpoint::Uds{socket_path}};
  auto connect = connect_endpoint(endpoint);
  // An empty outer value means the deadline fired first; otherwise it holds the connect's own
  // Result, and the next line passes that Result's error through unchanged.
  auto connected = co_await before_deadline(deadline, std::move(connect));
  if (!connected) {
    co_return std::unexpected(
        ipc(IpcPhase::connect(), fmt::format("UDS connection to {} failed: timed out after {}",
                                             socket_path, format_limit(limit))));
  }
  if (!*connected) co_return std::unexpected(std::move(connected->error()));
  std::unique_ptr<ByteStream> stream = std::move(**connected);
  // Without a strict-mode hook, or when it returns false, the raw stream is returned with no
  // handshake.
  if (!env.strict_mode || !env.strict_mode()) co_return stream;

  std::optional<std::string> seed = env.family_seed ? env.family_seed() : std::nullopt;
  auto handshake = klar_client_handshake(*stream, seed);
  auto outcome = co_await before_deadline(deadline, std::move(handshake));
  // The seed is wiped once the handshake has finished or timed out, before any of the returns
  // below.
  if (seed) crypto::wipe(*seed);
  std::string why;
  if (!outcome) {
    why = fmt::format("timed out after {}", format_limit(limit));
  } else if (!*outcome) {
    why = outcome->error().to_string();
  } else {
    co_return stream;  // authenticated; the calls go on in plain lines
  }
  log_target(target).warn("{} error={}", handshake_failure, why);
  co_return std::unexpected(
      ipc(IpcPhase::connect(), fmt::format("{}: {}", handshake_failure, why)));
}

Result<std::string> interpret_provider_reply(std::string_view line, std::string_view label,
                                             std::string_view method) {
  // Trimming first lets a line with a trailing \r\n or surrounding tabs parse, and result_text
  // later scans this same trimmed view.
  const std::string_view trimmed = trim_white_space(line);
  json::ReadError parse_error;
  std::optional<nlohmann::json> reply = json::parse_json(trimmed, parse_error);
  // Set up before any return, so the parsed reply, which may hold a session key, is wiped on the
  // error and missing-result paths too.
  crypto::WipeOnExit wipe_reply{[&] {
    if (reply) wipe_strings(*reply);
  }};
  if (!reply) {
    return std::unexpected(
        ipc(IpcPhase::invalid_json(),
            fmt::format("{} {} response parse: {}", label, method, parse_error.message)));
  }
  // Only an object can carry error or result; an array such as [1,2] falls through to the
  // no_result error.
  if (reply->is_object()) {
    // An "error" member fails the call whatever it holds, null included,
    // and even beside a result.
    if (const auto error = reply->find("error"); error != reply->end()) {
      return std::unexpected(
          ipc(IpcPhase::json_rpc_error(error_code_of(*error)),
              fmt::format("{} {}: {}", label, method, error_message_of(*error))));
    }
    // contains only decides presence; the text returned is cut from the trimmed line by
    // result_text, not taken from the parsed value.
    if (reply->contains("result")) return std::string(result_text(trimmed));
  }
  return std::unexpected(
      ipc(IpcPhase::no_result(), fmt::format("{} {}: missing result field", label, method)));
}

asio::awaitable<Result<std::string>> provider_exchange(
    ByteStream& writer, BufferedReader& reader, std::string_view label, std::string_view method,
    std::uint64_t id, nlohmann::json params, std::chrono::steady_clock::time_point deadline,
    std::chrono::milliseconds limit) {
  nlohmann::json request = nlohmann::json::object();
  // The guard exists before params moves in, so the request's strings are wiped even when the
  // write fails or times out.
  crypto::WipeOnExit wipe_request{[&] { wipe_strings(request); }};
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = std::string(method);
  request["params"] = std::move(params);

  auto write = write_json_line(writer, request, label);
  auto wrote = co_await before_deadline(deadline, std::move(write));
  if (!wrote) {
    co_return std::unexpected(ipc(IpcPhase::write(), fmt::format("{} {}: write timeout ({})", label,
                                                                 method, format_limit(limit))));
  }
  if (!*wrote) co_return std::unexpected(std::move(wrote->error()));

  std::string line;
  line.reserve(kLineReserve);
  // Clears the line and the consumed bytes in the reader's buffer on every exit; bytes after the
  // reply are kept for the next call, as the exchange test checks.
  crypto::WipeOnExit wipe_reply{[&] {
    crypto::wipe(line);
    reader.wipe();
  }};
  auto read = reader.read_line(line, kMaxProviderReplyLine);
  auto got = co_await before_deadline(deadline, std::move(read));
  if (!got) {
    co_return std::unexpected(ipc(IpcPhase::read(), fmt::format("{} {}: read timeout ({})", label,
                                                                method, format_limit(limit))));
  }
  if (!*got) {
    co_return std::unexpected(ipc(
        IpcPhase::read(), fmt::format("{} read: {}", label, reply_read_error_text(got->error()))));
  }
  // The result text is copied out before the guard wipes line, so the returned string is separate
  // and the caller must wipe it.
  co_return interpret_provider_reply(line, label, method);
}

}  // namespace kelvarn::core::klar
