/*
 * Decides how a Unix-socket connection is served from its first bytes. route_connection reads
 * single bytes through read_byte, which takes an already-buffered byte without waiting and
 * otherwise reads one byte within the optional deadline, so nothing past what routing inspects is
 * consumed. A recognised signal byte followed by a version byte of 1 is consumed, and the next
 * byte picks the route. Only for "{" is a whole line read and classified by is_klar_hello.
 */
#include "api/net/uds_routing.hpp"

#include "core/json/source.hpp"
#include "core/log_targets.hpp"
#include "core/runtime/deadline.hpp"

namespace kelvarn::api {

namespace {

// The label of a preamble's signal byte, or null when the byte is no signal.
const char* signal_label(std::uint8_t byte) {
  switch (byte) {
    case 0xEC:
      return "0xEC";
    case 0xED:
      return "0xED";
    case 0xEE:
      return "0xEE";
    default:
      return nullptr;
  }
}

// One byte straight from the stream, by `by` when given; at once when it has
// come already.
asio::awaitable<IoResult<std::size_t>> read_byte(ByteStream& stream, std::uint8_t& byte,
                                                 const BufferedReader::Deadline* by) {
  // A byte that is already available is returned without waiting, so the deadline does not apply
  // to it.
  if (stream.try_read(asio::buffer(&byte, 1)) == 1) co_return std::size_t{1};
  // Without a deadline, or with one that is not set, the read waits without limit.
  if (!by || !*by) co_return co_await stream.read_some(asio::buffer(&byte, 1));
  auto read = co_await core::before_deadline(**by, stream.read_some(asio::buffer(&byte, 1)));
  // before_deadline gives nothing when the deadline passes first, and that is reported as
  // message_timeout.
  if (!read) co_return std::unexpected(make_error_code(StreamErrc::message_timeout));
  co_return std::move(*read);
}

}  // namespace

bool is_klar_hello(std::string_view line) {
  const std::string_view trimmed = trim_white_space(line);
  // The quoted-word searches are cheap filters, so only lines that could be hellos pay for a full
  // parse.
  if (trimmed.empty() || trimmed.front() != '{') return false;
  if (trimmed.find("\"protocol\"") == std::string_view::npos ||
      trimmed.find("\"klar\"") == std::string_view::npos) {
    return false;
  }
  core::json::ReadError error;
  const auto value = core::json::parse_json(trimmed, error);
  // A line that fails to parse is not a hello and is routed as NdJson.
  return value && value->is_object() && !value->contains("method");
}

asio::awaitable<IoResult<Route>> route_connection(ByteStream& stream, BufferedReader& reader,
                                                  BufferedReader::Deadline* by) {
  std::uint8_t byte = 0;
  auto n = co_await read_byte(stream, byte, by);
  if (!n) co_return std::unexpected(n.error());
  std::string prefix;
  // When no byte arrived, prefix stays empty and the peek below decides.
  if (*n == 1) {
    if (const char* label = signal_label(byte)) {
      std::uint8_t version = 0;
      auto v = co_await read_byte(stream, version, by);
      // A missing version byte is ignored; routing goes on with what follows.
      if (v && *v == 1) {
        core::logs::jsonrpc_uds().trace("genetics signal consumed signal={} version={}", label,
                                        version);
        auto m = co_await read_byte(stream, byte, by);
        if (!m) co_return std::unexpected(m.error());
        // The byte after the preamble becomes the prefix, standing in for the first byte.
        if (*m == 1) prefix.push_back(static_cast<char>(byte));
      }
    } else {
      prefix.push_back(static_cast<char>(byte));
    }
  }
  // The "P" is not put back into the reader.
  if (prefix == "P") co_return Route{Route::Kind::Negotiate, {}};

  // Puts the consumed byte back in front, so the peek and the line read see the stream from its
  // start.
  reader.prime(prefix);
  auto first = co_await reader.peek(by);
  if (!first) co_return std::unexpected(first.error());
  // An empty peek means the stream ended, and the default Route closes the connection.
  if (!*first) co_return Route{};
  // Any other first byte stays in the reader for the framed handshake.
  if (**first != '{') co_return Route{Route::Kind::KlarFramed, {}};

  std::string line;
  auto read = co_await reader.read_line(line, kMaxMessageSize, by);
  if (!read) co_return std::unexpected(read.error());
  const auto kind = is_klar_hello(line) ? Route::Kind::KlarHello : Route::Kind::NdJson;
  co_return Route{kind, std::move(line)};
}

}  // namespace kelvarn::api
