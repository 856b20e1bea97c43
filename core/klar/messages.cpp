/*
 * Declares how each KLAR handshake message maps to JSON through json::Record specializations, each
 * giving a name and its fields, then builds parse and render functions on the shared record reader
 * and writer. A parse failure comes back as the reader's message text alone. A rendered message is
 * JSON text from append_record_text. send_message carries a rendered message either as a KLAR
 * frame or as a single newline-terminated line.
 */
#include "core/klar/messages.hpp"

#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/json/record_impl.hpp"
#include "core/klar/frame.hpp"

namespace kelvarn::core::klar {

namespace {

// The initiator's reading of HandshakeComplete: `status`, like any key it
// does not know, is skipped whatever its value.
struct CompleteReading {
  // There is no status member, so a completion is accepted with any status value or with none.
  std::string cipher;
  std::string session_id;
};

}  // namespace

}  // namespace kelvarn::core::klar

namespace kelvarn::core::json {

template <>
struct Record<klar::ClientHello> {
  using R = klar::ClientHello;
  static constexpr std::string_view name = "ClientHello";
  static constexpr auto fields = std::tuple{
      field<&R::version>("version"),
      field<&R::client_ephemeral_pub>("client_ephemeral_pub"),
  };
};

template <>
struct Record<klar::NdjsonClientHello> {
  using R = klar::NdjsonClientHello;
  static constexpr std::string_view name = "NdjsonClientHello";
  static constexpr auto fields = std::tuple{
      field<&R::protocol>("protocol"),
      field<&R::version>("version"),
      field<&R::client_ephemeral_pub>("client_ephemeral_pub"),
  };
};

template <>
struct Record<klar::ServerHello> {
  using R = klar::ServerHello;
  static constexpr std::string_view name = "ServerHello";
  static constexpr auto fields = std::tuple{
      field<&R::version>("version"), field<&R::server_ephemeral_pub>("server_ephemeral_pub"),
      field<&R::challenge>("challenge"),
      field<&R::session_id>("session_id").skip_if_none(),  // framed variant: left out
  };
};

template <>
struct Record<klar::InitiatorServerHello> {
  using R = klar::InitiatorServerHello;
  static constexpr std::string_view name = "ServerHello";
  // Unlike ServerHello, session_id here is required, so a hello without it fails with "missing
  // field `session_id`". A version of 256 fails because it does not fit a u8.
  static constexpr auto fields = std::tuple{
      field<&R::version>("version"),  // u8
      field<&R::server_ephemeral_pub>("server_ephemeral_pub"),
      field<&R::challenge>("challenge"),
      field<&R::session_id>("session_id"),
  };
};

template <>
struct Record<klar::ChallengeResponse> {
  using R = klar::ChallengeResponse;
  static constexpr std::string_view name = "ChallengeResponse";
  static constexpr auto fields = std::tuple{
      field<&R::response>("response"),
      field<&R::preferred_cipher>("preferred_cipher"),
  };
};

template <>
struct Record<klar::HandshakeComplete> {
  using R = klar::HandshakeComplete;
  static constexpr std::string_view name = "HandshakeComplete";
  // This full record, with status, is the one klar_complete_to_json writes.
  static constexpr auto fields = std::tuple{
      field<&R::status>("status"),
      field<&R::cipher>("cipher"),
      field<&R::session_id>("session_id"),
  };
};

template <>
struct Record<klar::CompleteReading> {
  using R = klar::CompleteReading;
  // Uses the same name as HandshakeComplete, though it reads fewer fields.
  static constexpr std::string_view name = "HandshakeComplete";
  static constexpr auto fields = std::tuple{
      field<&R::cipher>("cipher"),
      field<&R::session_id>("session_id"),
  };
};

template <>
struct Record<klar::HandshakeError> {
  using R = klar::HandshakeError;
  static constexpr std::string_view name = "HandshakeError";
  static constexpr auto fields = std::tuple{
      field<&R::error>("error"),
      field<&R::reason>("reason"),
  };
};

}  // namespace kelvarn::core::json

namespace kelvarn::core::klar {

namespace {

template <class T>
std::expected<T, std::string> read_message(std::string_view text) {
  // Only the error's message is kept, and the rest of the reader's error is dropped.
  auto read = json::read_json_text<T>(text);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

template <class T>
std::string write_message(const T& message) {
  std::string out;
  // A capacity hint only; longer messages still grow the string.
  out.reserve(128);
  json::append_record_text(out, message);
  return out;
}

}  // namespace

std::expected<ClientHello, std::string> parse_client_hello(std::string_view text) {
  return read_message<ClientHello>(text);
}

std::expected<NdjsonClientHello, std::string> parse_ndjson_client_hello(std::string_view text) {
  return read_message<NdjsonClientHello>(text);
}

std::expected<InitiatorServerHello, std::string> parse_server_hello(std::string_view text) {
  return read_message<InitiatorServerHello>(text);
}

std::expected<ChallengeResponse, std::string> parse_challenge_response(std::string_view text) {
  return read_message<ChallengeResponse>(text);
}

// Parsed through CompleteReading, so the status member of `out` keeps its default value whatever
// the line held.
std::expected<HandshakeComplete, std::string> parse_handshake_complete(std::string_view text) {
  auto read = read_message<CompleteReading>(text);
  if (!read) return std::unexpected(std::move(read.error()));
  HandshakeComplete out;
  out.cipher = std::move(read->cipher);
  out.session_id = std::move(read->session_id);
  return out;
}

std::expected<HandshakeError, std::string> parse_handshake_error(std::string_view text) {
  return read_message<HandshakeError>(text);
}

std::string server_hello_to_json(const ServerHello& m) {
  return write_message(m);
}

std::string klar_complete_to_json(const HandshakeComplete& m) {
  return write_message(m);
}

std::string klar_error_to_json(const HandshakeError& m) {
  return write_message(m);
}

// Frame carrier uses KLAR framing, with its 16 MiB limit and its own error texts. Otherwise a
// newline is appended and the message goes out in one write_all. `name` appears only in the error
// text.
asio::awaitable<Result<void>> send_message(ByteStream& writer, Carrier carrier,
                                           std::string_view name, std::string_view json) {
  if (carrier == Carrier::Frame) co_return co_await write_frame(writer, json);
  std::string line;
  line.reserve(json.size() + 1);
  line.append(json);
  line.push_back('\n');
  // For example, a failure here reads "KLAR NDJSON HandshakeError write: …" when sent by
  // send_handshake_error.
  if (auto wrote = co_await writer.write_all(line); !wrote) {
    co_return std::unexpected(KelvarnError::ipc(
        IpcPhase::write(), fmt::format("KLAR NDJSON {} write: {}", name, wrote.error().message())));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> send_handshake_error(ByteStream& writer, Carrier carrier,
                                                   std::string_view code, std::string_view reason) {
  // Code and reason are copied into a HandshakeError and rendered as "error" and "reason".
  const std::string json =
      klar_error_to_json(HandshakeError{std::string(code), std::string(reason)});
  co_return co_await send_message(writer, carrier, "HandshakeError", json);
}

}  // namespace kelvarn::core::klar
