/*
 * Reads a Unix-socket client's "PROTOCOLS:" line, picks the first offered protocol that can be
 * served, answers "PROTOCOL: name" and hands the stream to that protocol's server.
 * negotiate_protocol drives the steps. read_negotiation_line gathers the line, under a deadline
 * when one is set. negotiation_offer checks the line and strips its prefix, and
 * next_offered_protocol walks the comma-separated names through parse_protocol_name. An expired
 * deadline, a line that is not a negotiation line, or a line cut short by a stop each end the
 * connection without a reply or an error, while I/O errors are returned.
 */
#include "api/net/protocol_negotiation.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log_targets.hpp"
#include "core/runtime/deadline.hpp"

namespace kelvarn::api {

namespace {

// Matched case-sensitively at the start of the trimmed line.
constexpr std::string_view kPrefix = "PROTOCOLS:";
// A longer line without a line feed is not a negotiation line.
constexpr std::size_t kMaxLineBytes = 256;

// Reads until the line feed, the end of the stream or the 257th byte.
asio::awaitable<IoResult<std::string>> read_negotiation_line(ByteStream& stream, std::string line) {
  // Reading one byte at a time takes nothing past the line feed, so those bytes stay on the stream
  // for the chosen server; the loop stops at 257 bytes at most, counting those already consumed.
  while (line.find('\n') == std::string::npos && line.size() <= kMaxLineBytes) {
    char byte = 0;
    auto n = co_await stream.read_some(asio::buffer(&byte, 1));
    if (!n) co_return std::unexpected(n.error());
    // A zero-byte read is the end of the stream; the partial line is still returned and judged by
    // negotiation_offer.
    if (*n == 0) break;
    line.push_back(byte);
  }
  co_return line;
}

// The offer of a negotiation line, or nothing when the line is not one.
std::optional<std::string_view> negotiation_offer(std::string_view line) {
  // Only an overlong line without a line feed is rejected here; a short unterminated line, such as
  // "PROTOCOLS: binrpc" at end of stream, can still pass.
  if (line.size() > kMaxLineBytes && line.find('\n') == std::string_view::npos) {
    return std::nullopt;
  }
  if (!is_valid_utf8(line)) return std::nullopt;
  const std::string_view trimmed = trim_white_space(line);
  if (trimmed.size() < kPrefix.size() || !trimmed.starts_with(kPrefix)) return std::nullopt;
  // The remainder keeps its inner spaces, e.g. " binrpc, jsonrpc"; parse_protocol_name trims each
  // piece.
  return trimmed.substr(kPrefix.size());
}

}  // namespace

std::string_view protocol_name(NegotiatedProtocol protocol) {
  return protocol == NegotiatedProtocol::BinRpc ? "binrpc" : "jsonrpc";
}

std::optional<NegotiatedProtocol> parse_protocol_name(std::string_view name) {
  const std::string lower = ascii_lower(trim_white_space(name));
  if (lower == "binrpc") return NegotiatedProtocol::BinRpc;
  if (lower == "jsonrpc") return NegotiatedProtocol::JsonRpc;
  return std::nullopt;
}

std::optional<NegotiatedProtocol> next_offered_protocol(std::string_view& offer) {
  while (!offer.empty()) {
    const std::size_t comma = offer.find(',');
    const std::string_view piece = offer.substr(0, comma);
    // With no comma left, offer empties and the loop ends after this piece; for "foo, BinRpc
    // ,jsonrpc" the first call skips "foo", returns BinRpc and leaves "jsonrpc".
    offer = comma == std::string_view::npos ? std::string_view{} : offer.substr(comma + 1);
    if (auto protocol = parse_protocol_name(piece)) return protocol;
  }
  return std::nullopt;
}

std::vector<std::string_view> protocol_names_from_flags(std::span<const NegotiatedProtocol> flags) {
  std::vector<std::string_view> names;
  names.reserve(flags.size());
  for (auto flag : flags) names.push_back(protocol_name(flag));
  return names;
}

asio::awaitable<IoResult<void>> negotiate_protocol(ByteStream& stream, std::string consumed,
                                                   const FrontEnd& state,
                                                   const NegotiationContext& context) {
  auto reading = read_negotiation_line(stream, std::move(consumed));
  IoResult<std::string> line;
  if (context.line_deadline) {
    auto within = co_await core::before_deadline(*context.line_deadline, std::move(reading));
    // Deadline passed: the connection ends with success, not an error.
    if (!within) {
      core::logs::jsonrpc_uds().warn(
          "G65: no negotiation line before the routing time-out; closing");
      co_return IoResult<void>{};
    }
    line = std::move(*within);
  } else {
    line = co_await std::move(reading);
  }
  if (!line) co_return std::unexpected(line.error());
  // A line cut short because the service stops reading is not acted on.
  if (stream.reading_stopped() && line->find('\n') == std::string::npos) {
    co_return IoResult<void>{};
  }

  const auto offer = negotiation_offer(*line);
  if (!offer) {
    auto& log = core::logs::jsonrpc_uds();
    log.debug("G65: not a negotiation line, falling through to normal handler");
    if (context.klar_configured) {
      log.warn("G65 fallback: non-JSON byte with KLAR config; closing");
    } else {
      log.debug("G65 fallback: non-JSON byte, no KLAR; closing");
    }
    co_return IoResult<void>{};
  }

  std::vector<NegotiatedProtocol> offered;
  std::optional<NegotiatedProtocol> chosen;
  std::string_view rest = *offer;
  // Every recognised name is kept for the log, but only the first available one is chosen:
  // "binrpc,jsonrpc" without a binary-RPC server selects JSON-RPC, and an offer with no recognised
  // name also falls back to it.
  while (auto protocol = next_offered_protocol(rest)) {
    offered.push_back(*protocol);
    const bool available = *protocol == NegotiatedProtocol::JsonRpc || context.binrpc != nullptr;
    if (!chosen && available) chosen = *protocol;
  }
  const NegotiatedProtocol selected = chosen.value_or(NegotiatedProtocol::JsonRpc);

  const std::string reply = fmt::format("PROTOCOL: {}\n", protocol_name(selected));
  // If the reply cannot be written, its error is returned and no server runs.
  auto written = co_await stream.write_all(reply);
  if (!written) co_return written;
  core::logs::protocol_negotiation().info("G65 protocol negotiated selected={} client=[{}]",
                                          protocol_name(selected),
                                          fmt::join(protocol_names_from_flags(offered), ", "));

  if (selected == NegotiatedProtocol::BinRpc) {
    core::logs::jsonrpc_uds().info("G65: serving binary RPC on negotiated UDS connection");
    // context.binrpc is non-null here, since BinRpc is chosen only when it is set.
    co_return co_await (*context.binrpc)(stream, state);
  }
  if (context.jsonrpc == nullptr) co_return IoResult<void>{};
  co_return co_await (*context.jsonrpc)(stream, state);
}

}  // namespace kelvarn::api
