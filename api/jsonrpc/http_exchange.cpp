#include "api/jsonrpc/http_exchange.hpp"

#include <limits>

#include <fmt/format.h>

#include "api/jsonrpc/line_exchange.hpp"
#include "api/jsonrpc/payload.hpp"
#include "core/log_targets.hpp"

namespace kelvarn::api {

namespace {

constexpr std::string_view kContentLength = "content-length:";
constexpr std::string_view kConnection = "connection:";
constexpr std::string_view kOrigin = "origin:";
constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";

struct RequestHead {
  std::uint64_t content_length = 0;
  bool close = false;
  bool has_origin = false;
};

// Reads header lines up to the blank line (or the end of the stream), all of
// them by `complete_by`, which moves on by any time they wait for memory.
asio::awaitable<IoResult<RequestHead>> read_head(BufferedReader& reader,
                                                 BufferedReader::Deadline& complete_by) {
  RequestHead head;
  std::string line;
  for (;;) {
    line.clear();
    auto read = co_await reader.read_line(line, kMaxMessageSize, &complete_by);
    if (!read) co_return std::unexpected(read.error());
    const std::string_view trimmed = trim_white_space(line);
    if (trimmed.empty()) co_return head;
    // Header names are case-insensitive. The length is taken from the line as
    // read, so a name preceded by blanks is not recognised.
    if (line.size() >= kContentLength.size() &&
        ascii_lower(std::string_view(line).substr(0, kContentLength.size())) == kContentLength) {
      const std::string_view value =
          trim_white_space(std::string_view(line).substr(kContentLength.size()));
      auto length = parse_content_length(value);
      if (length) {
        head.content_length = *length;
      } else {
        core::logs::jsonrpc_server().warn("Malformed Content-Length header {}: {}", value,
                                          length.error());
        head.content_length = 0;
      }
    }
    const std::string lower = ascii_lower(trimmed);
    if (lower.starts_with(kConnection) &&
        lower.find("close", kConnection.size()) != std::string::npos) {
      head.close = true;
    }
    if (lower.starts_with(kOrigin)) head.has_origin = true;
  }
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_content_length(std::string_view value) {
  if (value.empty()) return std::unexpected("cannot parse integer from empty string");
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t n = 0;
  bool overflow = false;
  for (char c : value) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    if (!overflow) n = n * 10 + digit;
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return n;
}

asio::awaitable<IoResult<void>> serve_http_exchange(std::string request_line, const FrontEnd& state,
                                                    BufferedReader& reader, ByteStream& writer,
                                                    BufferedReader::Deadline first_head_by) {
  (void)request_line;  // method, target and version are not looked at
  // A request's header block, from its request line on, must come whole
  // within the message time-out, whatever pace its lines come at.
  const auto head_deadline = [&]() -> BufferedReader::Deadline {
    if (writer.progress_limit().count() <= 0) return std::nullopt;
    return BufferedReader::Clock::now() + writer.progress_limit();
  };
  BufferedReader::Deadline head_by = head_deadline();
  if (first_head_by && (!head_by || *first_head_by < *head_by)) head_by = first_head_by;
  for (;;) {
    auto head = co_await read_head(reader, head_by);
    if (!head) co_return std::unexpected(head.error());
    if (head->content_length > kMaxMessageSize) {
      co_return std::unexpected(make_error_code(StreamErrc::body_too_long));
    }
    std::string body;
    // The body goes on with the message its head began.
    auto read = co_await reader.read_exact(body, static_cast<std::size_t>(head->content_length),
                                           BufferedReader::Part::Continues);
    if (!read) co_return read;

    // Browsers send Origin; the family's services and command-line clients do
    // not. Refusing it keeps web pages from driving the ledger.
    if (head->has_origin) {
      core::logs::jsonrpc_server().debug("refused HTTP request carrying an Origin header");
      co_return co_await writer.write_all(kForbidden);
    }

    // The answer is gathered whole for its length: it counts as unwritten
    // until written, and a batch stops running once it is full.
    MessageInput input{&body, reader.take_message_memory()};
    PayloadReply reply(writer, Delivery::Gathered, &input);
    co_await process_jsonrpc_payload(body, state, reply);
    input.answered();
    const std::string_view connection = head->close ? "close" : "keep-alive";
    if (reply.text.empty()) {
      const std::string status =
          fmt::format("HTTP/1.1 204 No Content\r\nConnection: {}\r\n\r\n", connection);
      auto written = co_await writer.write_all(status);
      if (!written) co_return written;
    } else {
      // Head and body in one write: one segment on the wire, one system call.
      const std::string status = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
          "Connection: {}\r\n\r\n",
          reply.text.size(), connection);
      auto written = co_await writer.write_gathered(status, reply.text);
      if (!written) co_return std::unexpected(written.error().error);
      reply.written();
    }
    if (head->close) co_return IoResult<void>{};

    // The next request: the connection may idle before its first byte; from
    // then on its request line and headers count against the time-out.
    auto next_byte = co_await reader.peek();
    if (!next_byte) co_return std::unexpected(next_byte.error());
    if (!*next_byte) co_return IoResult<void>{};
    head_by = head_deadline();
    // The next request line; anything else ends the connection without a reply.
    std::string next;
    auto next_read = co_await reader.read_line(next, kMaxMessageSize, &head_by);
    if (!next_read) co_return next_read;
    if (!is_http_request_line(trim_white_space(next))) co_return IoResult<void>{};
    request_line = std::move(next);
  }
}

}  // namespace kelvarn::api
