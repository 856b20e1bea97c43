/*
 * Runs the client side of the KLAR handshake over newline-delimited JSON. It sends a hello
 * carrying 32 random bytes, reads the server hello, answers its challenge with HMAC-SHA256 keyed
 * by the trimmed family seed, and then reads the completion. Each reply is first checked for the
 * shape of a refusal and only then parsed as the expected message. The key and the MAC are wiped
 * once used. provider_peer installs prove_membership as a LinePeer's handshake in strict mode, so
 * the seed is read again for each new connection.
 */
#include "core/klar/initiator.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/crypto/base64.hpp"
#include "core/crypto/crypto.hpp"
#include "core/json/nlohmann.hpp"
#include "core/klar/messages.hpp"
#include "core/log_targets.hpp"

namespace kelvarn::core::klar {

namespace {

using Outcome = std::expected<KlarClientSession, KlarClientError>;
using Kind = KlarClientError::Kind;

// Handed to write_json_line with each line this side sends.
constexpr std::string_view kClientLabel = "KLAR client";

std::unexpected<KlarClientError> fail(Kind kind, std::string detail = {}) {
  return std::unexpected(KlarClientError{kind, std::move(detail)});
}

// Views the string's own storage without copying, so wiping through this span clears the key
// itself.
std::span<std::uint8_t> bytes_of(std::string& text) {
  return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

// A server refuses with a HandshakeError; a line that mentions both of its
// keys, quoted, anywhere, is read as one.
bool looks_like_refusal(std::string_view line) {
  // This is a substring test only, and the keys may come in either order. A server hello whose
  // values are "error" and "reason" also matches; it then fails to parse as a HandshakeError and
  // is reported as malformed.
  return line.find("\"error\"") != std::string_view::npos &&
         line.find("\"reason\"") != std::string_view::npos;
}

std::unexpected<KlarClientError> refusal(std::string_view trimmed) {
  auto error = parse_handshake_error(trimmed);
  // A line that looks like a refusal but does not parse as a HandshakeError counts as malformed,
  // not as a rejection.
  if (!error) return fail(Kind::MalformedResponse, "parse error response: " + error.error());
  return fail(Kind::ServerRejected, std::move(error->reason));
}

// One reply line, through a reader of its own that is dropped with it. The
// caller's deadline bounds the wait; the line is bounded like every provider
// reply.
asio::awaitable<IoResult<std::string>> read_reply(ByteStream& stream) {
  BufferedReader reader(stream);
  std::string line;
  // A line longer than kMaxReplyLine fails the read. The handshake reports that as Kind::Io.
  auto read = co_await reader.read_line(line, kMaxReplyLine);
  if (!read) co_return std::unexpected(read.error());
  co_return line;
}

// Runs the client handshake on a newly opened connection with the family
// seed, whose copy is wiped whatever the outcome.
asio::awaitable<std::expected<void, std::string>> prove_membership(
    ByteStream& stream, std::function<std::optional<std::string>()> family_seed) {
  // The seed is read at each connection, so a changed environment takes effect at the next
  // connect. A missing reader counts as no seed.
  std::optional<std::string> seed = family_seed ? family_seed() : std::nullopt;
  // Runs on every path out of the coroutine, including a failed handshake.
  crypto::WipeOnExit wipe_seed{[&] {
    if (seed) crypto::wipe(*seed);
  }};
  auto handshake = klar_client_handshake(stream, seed);
  auto outcome = co_await std::move(handshake);
  // Only the error text is passed on. A successful session is dropped, because this step only
  // authenticates.
  if (!outcome) co_return std::unexpected(outcome.error().to_string());
  co_return std::expected<void, std::string>{};
}

}  // namespace

std::string KlarClientError::to_string() const {
  switch (kind) {
    case Kind::FamilySeedMissing:
      return "FAMILY_SEED not available \u2014 cannot perform KLAR handshake";
    case Kind::Io:
      return fmt::format("I/O error during KLAR handshake: {}", detail);
    case Kind::ServerRejected:
      return fmt::format("Server rejected handshake: {}", detail);
    case Kind::MalformedResponse:
      return fmt::format("Malformed server response: {}", detail);
    case Kind::HmacFailure:
      return "HMAC computation failed";
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return "unknown KLAR client error";
}

asio::awaitable<std::expected<KlarClientSession, KlarClientError>> klar_client_handshake(
    ByteStream& stream, const std::optional<std::string>& family_seed) {
  if (!family_seed) co_return fail(Kind::FamilySeedMissing);
  // Keyed with the family seed's text, trimmed of white space at both ends.
  const std::string_view seed = *family_seed;
  std::string key(is_valid_utf8(seed) ? trim_white_space(seed) : seed);
  // A seed made only of white space, such as "   ", trims to empty. It is treated as missing, and
  // nothing has been written yet.
  if (key.empty()) co_return fail(Kind::FamilySeedMissing);
  // Its destructor wipes the key on every co_return from here on.
  struct Wipe {
    std::string& key;
    ~Wipe() { crypto::wipe(bytes_of(key)); }
  } wipe_key{key};

  std::array<std::uint8_t, 32> ephemeral{};
  // A failure of the random source is reported as HmacFailure.
  if (!crypto::fill_random(ephemeral)) co_return fail(Kind::HmacFailure);

  // A nlohmann::json object keeps its keys sorted, so the line reads client_ephemeral_pub,
  // protocol, version.
  nlohmann::json hello = nlohmann::json::object();
  hello["client_ephemeral_pub"] = crypto::base64_encode(ephemeral);
  hello["protocol"] = "klar";
  hello["version"] = kKlarVersion;
  // A failed write is reported as MalformedResponse carrying the write error's text, not as Io.
  if (auto wrote = co_await write_json_line(stream, hello, kClientLabel); !wrote) {
    co_return fail(Kind::MalformedResponse, wrote.error().to_string());
  }
  logs::klar_client().debug("KLAR client: sent ClientHello");

  auto first = co_await read_reply(stream);
  if (!first) co_return fail(Kind::Io, reply_read_error_text(first.error()));
  const std::string_view first_trimmed = trim_white_space(*first);
  // Covers a line of white space and also a connection closed before any reply, which both trim to
  // empty.
  if (first_trimmed.empty()) co_return fail(Kind::MalformedResponse, "empty response from server");
  if (looks_like_refusal(*first)) co_return refusal(first_trimmed);
  auto server_hello = parse_server_hello(first_trimmed);
  if (!server_hello) {
    co_return fail(Kind::MalformedResponse, "parse ServerHello: " + server_hello.error());
  }
  logs::klar_client().debug("KLAR client: received ServerHello session_id={}",
                            server_hello->session_id);

  // The challenge must be valid Base64. An empty challenge decodes to no bytes and is still
  // answered with a MAC.
  auto challenge = crypto::base64_decode(server_hello->challenge);
  if (!challenge) co_return fail(Kind::MalformedResponse, "decode challenge: " + challenge.error());
  // The trimmed seed's bytes are the HMAC key and the decoded challenge is the message.
  crypto::Digest32 mac = crypto::hmac_sha256(bytes_of(key), *challenge);
  nlohmann::json answer = nlohmann::json::object();
  answer["preferred_cipher"] = "chacha20_poly1305";
  answer["response"] = crypto::base64_encode(mac);
  // The MAC has already been copied into `answer` as Base64, so only the raw digest is cleared
  // here.
  crypto::wipe(mac);
  if (auto wrote = co_await write_json_line(stream, answer, kClientLabel); !wrote) {
    co_return fail(Kind::MalformedResponse, wrote.error().to_string());
  }
  logs::klar_client().debug("KLAR client: sent ChallengeResponse");

  auto second = co_await read_reply(stream);
  if (!second) co_return fail(Kind::Io, reply_read_error_text(second.error()));
  // Unlike the first reply, an empty second reply is not singled out. End of file goes to the
  // parser, which reports "EOF while parsing a value".
  const std::string_view second_trimmed = trim_white_space(*second);
  if (looks_like_refusal(*second)) co_return refusal(second_trimmed);
  auto complete = parse_handshake_complete(second_trimmed);
  if (!complete) {
    co_return fail(Kind::MalformedResponse, "parse HandshakeComplete: " + complete.error());
  }
  logs::klar_client().debug("KLAR client: handshake COMPLETE session_id={} cipher={}",
                            complete->session_id, complete->cipher);
  co_return KlarClientSession{std::move(complete->session_id), std::move(complete->cipher)};
}

LinePeer provider_peer(std::string socket_path, const KlarEnvironment& env,
                       std::string_view log_target, std::string_view handshake_failure) {
  LinePeer peer{std::move(socket_path), log_target, env.unusable_socket_dir, std::nullopt};
  // Strict mode is read once, when the peer is built. The seed reader is captured as it is and
  // called at each connection.
  if (env.strict_mode && env.strict_mode()) {
    peer.handshake = LineHandshake{
        [seed = env.family_seed](ByteStream& stream) { return prove_membership(stream, seed); },
        handshake_failure};
  }
  return peer;
}

}  // namespace kelvarn::core::klar
