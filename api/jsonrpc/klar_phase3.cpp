#include "api/jsonrpc/klar_phase3.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "api/jsonrpc/line_exchange.hpp"
#include "api/jsonrpc/payload.hpp"
#include "core/crypto/base64.hpp"
#include "core/json/source.hpp"
#include "core/klar/frame.hpp"
#include "core/klar/session_keys.hpp"
#include "core/log_targets.hpp"

namespace kelvarn::api {

namespace {

constexpr std::string_view kEncryptedCipher = "chacha20-poly1305";

// The server nonce of a negotiate answer that switches the connection to
// encrypted frames: an object whose non-empty "result" object has "cipher"
// "chacha20-poly1305" and a text "server_nonce". Nothing for any other answer.
std::optional<std::string> switching_server_nonce(std::string_view response) {
  core::json::ReadError error;
  const auto value = core::json::parse_json(response, error);
  if (!value || !value->is_object()) return std::nullopt;
  const auto result = value->find("result");
  if (result == value->end() || !result->is_object() || result->empty()) return std::nullopt;
  const auto cipher = result->find("cipher");
  if (cipher == result->end() || !cipher->is_string() ||
      cipher->get_ref<const std::string&>() != kEncryptedCipher) {
    return std::nullopt;
  }
  const auto nonce = result->find("server_nonce");
  if (nonce == result->end() || !nonce->is_string()) return std::nullopt;
  return nonce->get<std::string>();
}

// Whether a frame failure's lower-cased text says that the client closed.
bool is_end_of_stream(std::string_view lowered) {
  return lowered.find("unexpected eof") != std::string_view::npos ||
         lowered.find("unexpectedeof") != std::string_view::npos ||
         lowered.find("end of file") != std::string_view::npos;
}

// Encrypted frames both ways until the client leaves or a frame is refused.
asio::awaitable<ConnectionOutcome> serve_encrypted(const core::klar::KlarSessionKeys& keys,
                                                   BufferedReader& reader, ByteStream& writer,
                                                   const FrontEnd& state) {
  for (;;) {
    auto body = co_await core::klar::read_frame(reader);
    auto plaintext = body ? core::klar::open_phase3_frame(keys.client_to_server, *body)
                          : core::Result<std::string>(std::unexpected(std::move(body.error())));
    if (!plaintext) {
      const std::string text = plaintext.error().to_string();
      std::string lowered = ascii_lower(text);
      // A frame cut short because the service stops reading ends the
      // connection like the client's own close.
      if (is_end_of_stream(lowered) || (!body && writer.reading_stopped())) {
        core::logs::jsonrpc_uds().debug("KLAR Phase 3: client closed encrypted connection");
        co_return ConnectionOutcome{};
      }
      core::logs::jsonrpc_uds().warn("KLAR Phase 3 read error: {}", text);
      co_return std::unexpected(std::move(lowered));
    }
    if (body) std::string().swap(*body);  // opened: the plaintext stands for it
    // The answer is gathered whole and must fit one frame; it counts as
    // unwritten until written, sealed or not.
    MessageInput input{&*plaintext, reader.take_message_memory()};
    PayloadReply reply(writer, Delivery::Gathered, &input);
    reply.frame_limit = core::klar::kMaxKlarFrame;
    reply.frame_overhead = core::klar::kMinPhase3Frame;
    co_await process_jsonrpc_payload(*plaintext, state, reply);
    input.answered();
    if (reply.text.empty()) continue;  // notifications only
    auto sealed = core::klar::seal_phase3_frame(keys.server_to_client, reply.text);
    if (!sealed) co_return std::unexpected(sealed.error().to_string());
    core::MemoryBudget::AnswerBytes sealed_memory(writer.answers());
    sealed_memory.resize(sealed->size());
    reply.written();
    auto written = co_await core::klar::write_frame(writer, *sealed);
    if (!written) co_return std::unexpected(written.error().to_string());
  }
}

asio::awaitable<ConnectionOutcome> serve_keyed(const core::klar::HandshakeOutcome& outcome,
                                               BufferedReader& reader, ByteStream& writer,
                                               const FrontEnd& state) {
  // Published before anything is read, so the first request already finds
  // it; withdrawn when the connection ends, however it ends.
  const KlarSessions::Registration registration =
      state.service.register_klar_session(outcome.session_id);

  std::string line;
  auto read = co_await reader.read_line(line);
  if (!read) co_return from_io(read);
  const std::string_view first = trim_white_space(line);
  if (first.empty()) co_return ConnectionOutcome{};

  const std::optional<std::vector<std::uint8_t>> client_nonce =
      core::klar::extract_client_nonce(first);
  MessageInput input{&line, reader.take_message_memory()};
  PayloadReply reply(writer, Delivery::Streamed, &input);
  co_await process_jsonrpc_payload(first, state, reply);
  input.answered();
  if (reply.write_error()) co_return std::unexpected(reply.write_error().message());
  // A request with a client nonce is a single object: its whole answer is in
  // `reply.text` (only batches write parts of theirs out early).
  std::optional<std::string> server_nonce_text;
  if (client_nonce && reply.answered()) server_nonce_text = switching_server_nonce(reply.text);
  if (reply.answered()) {
    reply.text += '\n';
    reply.count();
    auto written = co_await writer.write_all(reply.text);
    if (!written) co_return from_io(written);
  }
  reply.written();

  if (!server_nonce_text) {
    // Plain for good. Starting with an empty first line skips the HTTP
    // detection, which only looks at the first line.
    std::string no_first_line;
    auto served = co_await serve_ndjson_lines(reader, writer, std::move(no_first_line), state);
    co_return from_io(served);
  }
  auto server_nonce = core::crypto::base64_decode(*server_nonce_text);
  if (!server_nonce) {
    co_return std::unexpected(server_nonce.error());
  }
  core::klar::KlarSessionKeys keys;
  core::klar::derive_session_keys(*outcome.session_key, *client_nonce, *server_nonce, keys);
  core::logs::jsonrpc_uds().debug("KLAR Phase 3: switching to encrypted framing");
  co_return co_await serve_encrypted(keys, reader, writer, state);
}

}  // namespace

asio::awaitable<ConnectionOutcome> serve_klar_phase3(core::klar::HandshakeOutcome outcome,
                                                     BufferedReader& reader, ByteStream& writer,
                                                     const FrontEnd& state) {
  if (outcome.session_key) co_return co_await serve_keyed(outcome, reader, writer, state);
  std::string first_line;
  auto read = co_await reader.read_line(first_line);
  if (!read) co_return from_io(read);
  if (first_line.empty()) co_return ConnectionOutcome{};
  auto served = co_await serve_ndjson_lines(reader, writer, std::move(first_line), state);
  co_return from_io(served);
}

}  // namespace kelvarn::api
