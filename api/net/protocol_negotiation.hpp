#pragma once
// The "PROTOCOLS:" line with which a Unix-socket client names the protocols it
// speaks; the service answers "PROTOCOL: {name}" and serves the rest of the
// connection in the chosen protocol.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/service/front_end.hpp"
#include "api/net/stream_io.hpp"

namespace kelvarn::api {

enum class NegotiatedProtocol : std::uint8_t { BinRpc, JsonRpc };

// "binrpc" or "jsonrpc".
std::string_view protocol_name(NegotiatedProtocol protocol);

// One offered name, trimmed and compared without regard to ASCII case.
std::optional<NegotiatedProtocol> parse_protocol_name(std::string_view name);

// Takes comma-separated pieces off the front of `offer` until one is
// recognised and gives it; nothing once the offer is used up.
std::optional<NegotiatedProtocol> next_offered_protocol(std::string_view& offer);

std::vector<std::string_view> protocol_names_from_flags(std::span<const NegotiatedProtocol> flags);

// Serves one protocol on a connection that negotiated it: the stream goes on
// right after the negotiation line, until the connection ends.
using ProtocolServer =
    std::function<asio::awaitable<IoResult<void>>(ByteStream& stream, const FrontEnd& state)>;
// The binary RPC's server: its requests run one at a time.
using BinRpcConnectionServer = ProtocolServer;

struct NegotiationContext {
  // JSON-RPC's server, always offered; without one, a connection that chose
  // it ends after the reply.
  const ProtocolServer* jsonrpc = nullptr;
  // The binary-RPC channel; while there is none, "binrpc" is never chosen and
  // an offer naming it falls back to JSON-RPC.
  const BinRpcConnectionServer* binrpc = nullptr;
  // Whether KLAR provider settings are configured (only the fallback's log line
  // depends on it).
  bool klar_configured = false;
  // When the negotiation line must be complete; the connection is closed then.
  std::optional<std::chrono::steady_clock::time_point> line_deadline;
};

// Reads the negotiation line one byte per read (nothing after its line feed is
// taken from the stream), starting with the bytes already `consumed` (the "P"
// that routed the connection here); answers it and serves the connection in
// the chosen protocol until it ends. A line that is no negotiation closes the
// connection without a reply. Ends with the first I/O error, if any.
asio::awaitable<IoResult<void>> negotiate_protocol(ByteStream& stream, std::string consumed,
                                                   const FrontEnd& state,
                                                   const NegotiationContext& context);

}  // namespace kelvarn::api
