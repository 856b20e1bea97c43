#pragma once
// Newline-delimited JSON-RPC: one JSON text per line, one response line per
// answered line. A connection whose first line looks like an HTTP request is
// handed to the HTTP/1.1 exchange instead.

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "api/service/front_end.hpp"
#include "api/net/stream_io.hpp"

namespace kelvarn::api {

// Whether a line begins like an HTTP request line: "POST", "GET" or "HTTP",
// exact bytes.
bool is_http_request_line(std::string_view line);

// Serves the connection line by line, starting with `first_line` as the caller
// read it (line feed included, possibly empty). Ends with success at the end of
// the stream, or with the first read or write error; a line that is not valid
// UTF-8 or is longer than kMaxMessageSize is such an error. When the first
// line opens an HTTP request, its header block must be whole by
// `first_message_by`, when given.
// Serves JSON-RPC on a connection that negotiated it, from the byte after the
// negotiation line.
asio::awaitable<IoResult<void>> serve_negotiated_jsonrpc(ByteStream& stream,
                                                         const FrontEnd& state);

asio::awaitable<IoResult<void>> serve_ndjson_lines(
    BufferedReader& reader, ByteStream& writer, std::string first_line, const FrontEnd& state,
    BufferedReader::Deadline first_message_by = std::nullopt);

}  // namespace kelvarn::api
