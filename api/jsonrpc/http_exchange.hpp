#pragma once
// The HTTP/1.1 subset of the JSON-RPC front end: each POST body is one
// JSON-RPC payload, each reply carries its response; keep-alive by default.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "api/service/front_end.hpp"
#include "api/net/stream_io.hpp"

namespace kelvarn::api {

// Reads a Content-Length value (already trimmed): decimal digits with one
// optional leading "+". The error is the reason it could not be read.
std::expected<std::uint64_t, std::string> parse_content_length(std::string_view value);

// Serves HTTP requests on the connection, starting with `request_line` (already
// read), until the client asks to close, sends something that is not a request
// line, or ends the stream. Every answer is a 200 with the JSON-RPC response,
// a 204 when there is none, or a 403 (no body, connection closed) for a request
// that carries an Origin header, which is not executed. The first request's
// header block must also be whole by `first_head_by`, when given (the first
// message's time limit of a TCP connection).
asio::awaitable<IoResult<void>> serve_http_exchange(
    std::string request_line, const FrontEnd& state, BufferedReader& reader,
    ByteStream& writer, BufferedReader::Deadline first_head_by = std::nullopt);

}  // namespace kelvarn::api
