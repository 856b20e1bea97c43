/*
 * Serves the server side of a KLAR handshake by relaying each step to the security provider. The
 * framed variant (server_handshake) and the newline-delimited one (server_handshake_ndjson) take
 * the same path: parse the client's hello, refuse an unserved version, open one ProviderClient and
 * call session_create, send ServerHello, and read the ChallengeResponse. Both then hand off to
 * complete_handshake, which calls session_verify and negotiate on that same provider connection
 * and sends HandshakeComplete. Each refusal is written to the client before the call fails. The
 * session key is wiped on every way out: its text by a scope guard, its decoded bytes by
 * HandshakeOutcome's destructor.
 */
#include "core/klar/responder.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "core/crypto/base64.hpp"
#include "core/crypto/crypto.hpp"
#include "core/klar/frame.hpp"
#include "core/klar/messages.hpp"
#include "core/klar/provider_client.hpp"
#include "core/log_targets.hpp"

namespace kelvarn::core::klar {

namespace {

// These labels prefix each variant's parse and failure messages, e.g. "KLAR NDJSON ClientHello
// parse: ...".
constexpr std::string_view kFramedLabel = "KLAR";
constexpr std::string_view kNdjsonLabel = "KLAR NDJSON";

// Every parse failure is an invalid_json IPC error, worded as "<label> <message> parse: <reason>".
KelvarnError parse_error(std::string_view label, std::string_view message,
                         std::string_view reason) {
  return KelvarnError::ipc(IpcPhase::invalid_json(),
                           fmt::format("{} {} parse: {}", label, message, reason));
}

// An optional text as a log field: quoted when present, so that an empty
// text and an absent one read differently.
std::string optional_field(const std::optional<std::string>& text) {
  // An absent text prints as none, unquoted, while an empty one prints as two quotes.
  if (!text) return "none";
  return fmt::format("\"{}\"", *text);
}

// Completes the outcome (which already holds the key, if any) and logs it;
// the key itself is never logged.
HandshakeOutcome finish_handshake(HandshakeOutcome outcome, std::string session_id,
                                  std::string cipher, std::string_view label) {
  outcome.session_id = std::move(session_id);
  outcome.cipher = std::move(cipher);
  // Logs only whether a key is present, never its bytes.
  logs::klar_handshake().debug("{}: handshake complete (session={}, cipher={}, key={})", label,
                               outcome.session_id, outcome.cipher,
                               outcome.session_key ? "spirex-provided" : "none");
  return outcome;
}

// Sends the refusal, then fails with `failure`; a refusal that cannot be
// written fails with the write error instead.
asio::awaitable<Result<HandshakeOutcome>> refuse(ByteStream& writer, Carrier carrier,
                                                 std::string_view code, std::string_view reason,
                                                 const KelvarnError& failure) {
  // When the refusal cannot be written, that write error is returned and the given failure is
  // dropped.
  auto sent = co_await send_handshake_error(writer, carrier, code, reason);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::unexpected(failure);
}

// The version check shared by both variants; nothing when the version is served.
asio::awaitable<std::optional<Result<HandshakeOutcome>>> check_version(ByteStream& writer,
                                                                       Carrier carrier,
                                                                       std::uint32_t version) {
  // Returning nullopt lets the caller proceed; otherwise the wrapped result is the refusal's
  // outcome.
  if (version == kKlarVersion) co_return std::nullopt;
  const std::string reason =
      fmt::format("server supports KLAR v{}, client sent v{}", kKlarVersion, version);
  // The failure text carries only the client's version; the reason sent to the client names both
  // versions.
  const KelvarnError failure =
      KelvarnError::ipc(IpcPhase::read(), fmt::format("KLAR version mismatch: {}", version));
  co_return co_await refuse(writer, carrier, kErrUnsupportedVersion, reason, failure);
}

// Verification, cipher negotiation and the completion message: the steps
// both variants share once the client's challenge response is in.
asio::awaitable<Result<HandshakeOutcome>> complete_handshake(
    ProviderClient& provider, const SessionCreateResult& created,
    const std::string& client_ephemeral_pub, const ChallengeResponse& response, ByteStream& writer,
    Carrier carrier, std::string_view label) {
  // Combines the token from create, the client's ephemeral key from its hello, and the response
  // and preferred cipher from its ChallengeResponse.
  const VerifyParams verify_params{created.session_token, client_ephemeral_pub, response.response,
                                   response.preferred_cipher};
  auto verified = co_await provider.session_verify(verify_params);
  // A provider error passes through unchanged, and no refusal is sent to the client.
  if (!verified) co_return std::unexpected(std::move(verified.error()));
  // The key's text is wiped however this step ends, refused or failed included.
  crypto::WipeOnExit wipe_key_text{[&] {
    if (verified->session_key) crypto::wipe(*verified->session_key);
  }};
  // An unverified client receives handshake-failed with the reason family_verification; the key
  // text is still wiped by the guard.
  if (!verified->verified) {
    const KelvarnError failure = KelvarnError::ipc(
        IpcPhase::read(), fmt::format("{} handshake failed: family verification", label));
    co_return co_await refuse(writer, carrier, kErrHandshakeFailed, "family_verification", failure);
  }
  logs::klar_handshake().debug("{}: client verified cipher={}", label,
                               optional_field(verified->cipher));

  // Held in the outcome from here on, so that every way out wipes it.
  HandshakeOutcome outcome;
  // A key that is not valid Base64 or not 32 bytes gives no key rather than an error, and the
  // handshake goes on without one.
  outcome.session_key = decode_session_key(verified->session_key);
  // When the provider gives no session_id, the session token is used as the id.
  std::string session_id = verified->session_id.value_or(created.session_token);

  // Asks for the cipher the client preferred; the cipher reported afterwards is the one the
  // provider answers with.
  const NegotiateParams negotiate_params{created.session_token, response.preferred_cipher};
  auto negotiated = co_await provider.negotiate(negotiate_params);
  if (!negotiated) co_return std::unexpected(std::move(negotiated.error()));
  if (!negotiated->accepted) {
    const KelvarnError failure =
        KelvarnError::ipc(IpcPhase::read(), fmt::format("{} cipher negotiation rejected", label));
    co_return co_await refuse(writer, carrier, kErrCipherRejected,
                              "requested cipher not allowed by bond policy", failure);
  }

  // The completion message carries the negotiated cipher and the session id chosen above.
  const HandshakeComplete complete{"ok", negotiated->cipher, session_id};
  const std::string complete_json = klar_complete_to_json(complete);
  auto sent = co_await send_message(writer, carrier, "HandshakeComplete", complete_json);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // The key moves with the outcome into the result. On any earlier return, the outcome's
  // destructor wipes it.
  co_return finish_handshake(std::move(outcome), std::move(session_id),
                             std::move(negotiated->cipher), label);
}

}  // namespace

HandshakeOutcome::~HandshakeOutcome() {
  if (session_key) crypto::wipe(*session_key);
}

// Accepts only a decoded length equal to SessionKey's size; 31 or 33 bytes, for example, give
// nullopt. The decoded buffer is wiped whether or not it was copied.
std::optional<SessionKey> decode_session_key(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto bytes = crypto::base64_decode(*text);
  if (!bytes) return std::nullopt;
  std::optional<SessionKey> key;
  if (bytes->size() == SessionKey{}.size()) {
    key.emplace();
    std::copy(bytes->begin(), bytes->end(), key->begin());
  }
  crypto::wipe(*bytes);
  return key;
}

asio::awaitable<Result<HandshakeOutcome>> server_handshake(BufferedReader& reader,
                                                           ByteStream& writer,
                                                           std::filesystem::path provider_socket,
                                                           const KlarEnvironment& env) {
  constexpr Carrier carrier = Carrier::Frame;
  auto hello_frame = co_await read_frame(reader);
  if (!hello_frame) co_return std::unexpected(std::move(hello_frame.error()));
  auto hello = parse_client_hello(*hello_frame);
  if (!hello) co_return std::unexpected(parse_error(kFramedLabel, "ClientHello", hello.error()));
  // The version is checked before the provider is contacted, so an unserved version never reaches
  // the provider.
  auto refused = co_await check_version(writer, carrier, hello->version);
  if (refused) co_return std::move(*refused);
  logs::klar_handshake().debug("KLAR: received ClientHello v{}", hello->version);

  auto provider = co_await ProviderClient::connect(provider_socket, env);
  if (!provider) co_return std::unexpected(std::move(provider.error()));
  auto created = co_await provider->session_create();
  if (!created) co_return std::unexpected(std::move(created.error()));

  // The framed ServerHello leaves out the session token; the newline-delimited one includes it.
  const ServerHello server_hello{kKlarVersion, created->server_ephemeral_pub, created->challenge,
                                 std::nullopt};
  const std::string server_hello_json = server_hello_to_json(server_hello);
  auto sent = co_await send_message(writer, carrier, "ServerHello", server_hello_json);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  logs::klar_handshake().debug("KLAR: sent ServerHello");

  // The client's next frame must be its ChallengeResponse.
  auto response_frame = co_await read_frame(reader);
  if (!response_frame) co_return std::unexpected(std::move(response_frame.error()));
  auto response = parse_challenge_response(*response_frame);
  if (!response) {
    co_return std::unexpected(parse_error(kFramedLabel, "ChallengeResponse", response.error()));
  }
  logs::klar_handshake().debug("KLAR: received ChallengeResponse");

  co_return co_await complete_handshake(*provider, *created, hello->client_ephemeral_pub, *response,
                                        writer, carrier, kFramedLabel);
}

asio::awaitable<Result<HandshakeOutcome>> server_handshake_ndjson(
    std::filesystem::path provider_socket, std::string first_line, BufferedReader& reader,
    ByteStream& writer, const KlarEnvironment& env) {
  constexpr Carrier carrier = Carrier::Line;
  // The hello line is trimmed here, because the caller passes it untrimmed.
  auto hello = parse_ndjson_client_hello(trim_white_space(first_line));
  if (!hello) co_return std::unexpected(parse_error(kNdjsonLabel, "ClientHello", hello.error()));
  auto refused = co_await check_version(writer, carrier, hello->version);
  if (refused) co_return std::move(*refused);
  logs::klar_handshake().debug("KLAR NDJSON: received ClientHello v{}", hello->version);

  auto provider = co_await ProviderClient::connect(provider_socket, env);
  if (!provider) co_return std::unexpected(std::move(provider.error()));
  auto created = co_await provider->session_create();
  if (!created) co_return std::unexpected(std::move(created.error()));

  const ServerHello server_hello{kKlarVersion, created->server_ephemeral_pub, created->challenge,
                                 created->session_token};
  const std::string server_hello_json = server_hello_to_json(server_hello);
  auto sent = co_await send_message(writer, carrier, "ServerHello", server_hello_json);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  logs::klar_handshake().debug("KLAR NDJSON: sent ServerHello");

  // The end of the stream leaves the line empty, which then fails to parse.
  std::string line;
  // A read error becomes a read-phase IPC error carrying the reader's message.
  auto read = co_await reader.read_line(line);
  if (!read) {
    co_return std::unexpected(KelvarnError::ipc(
        IpcPhase::read(),
        fmt::format("KLAR NDJSON ChallengeResponse read: {}", read.error().message())));
  }
  // Trimmed before parsing, like the hello line.
  auto response = parse_challenge_response(trim_white_space(line));
  if (!response) {
    co_return std::unexpected(parse_error(kNdjsonLabel, "ChallengeResponse", response.error()));
  }
  logs::klar_handshake().debug("KLAR NDJSON: received ChallengeResponse");

  co_return co_await complete_handshake(*provider, *created, hello->client_ephemeral_pub, *response,
                                        writer, carrier, kNdjsonLabel);
}

}  // namespace kelvarn::core::klar
