#pragma once
// Routing of a Unix-socket connection on what it sends first: an optional
// two-byte signal preamble, then the first byte ("P" for the protocol
// negotiation, "{" for newline-delimited JSON-RPC or a KLAR hello, anything
// else for a framed KLAR handshake).

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "api/net/stream_io.hpp"

namespace kelvarn::api {

// Whether the first line of a "{" connection opens a KLAR handshake: it names
// "protocol" and "klar" (each in double quotes) and is a JSON object with no
// top-level "method", so a request whose values mention both is still served.
bool is_klar_hello(std::string_view line);

// Where routing sends a connection.
struct Route {
  enum class Kind : std::uint8_t { Close, Negotiate, NdJson, KlarHello, KlarFramed };
  Kind kind = Kind::Close;
  std::string first_line;  // NdJson and KlarHello
};

// Reads the optional preamble and the first byte, and for "{" the first line.
// Single bytes come straight from the stream, so nothing a later layer needs
// is taken: the "P" is handed to the negotiation, the peeked byte stays in the
// reader. With `by`, all of it must come by then (time spent waiting for
// memory moves it on, for what follows too), or the read fails with
// StreamErrc::message_timeout.
asio::awaitable<IoResult<Route>> route_connection(ByteStream& stream, BufferedReader& reader,
                                                  BufferedReader::Deadline* by = nullptr);

}  // namespace kelvarn::api
