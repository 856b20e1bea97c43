#include "api/jsonrpc/line_exchange.hpp"

#include "api/jsonrpc/http_exchange.hpp"
#include "api/jsonrpc/payload.hpp"
#include "core/log_targets.hpp"

namespace kelvarn::api {

namespace {

constexpr std::size_t kKeptLineCapacity = std::size_t{64} * 1024;

}  // namespace

bool is_http_request_line(std::string_view line) {
  return line.starts_with("POST") || line.starts_with("GET") || line.starts_with("HTTP");
}

asio::awaitable<IoResult<void>> serve_ndjson_lines(BufferedReader& reader, ByteStream& writer,
                                                   std::string first_line, const FrontEnd& state,
                                                   BufferedReader::Deadline first_message_by) {
  if (is_http_request_line(first_line)) {
    co_return co_await serve_http_exchange(std::move(first_line), state, reader, writer,
                                           first_message_by);
  }
  std::string line = std::move(first_line);
  for (;;) {
    const std::string_view message = trim_white_space(line);
    MessageInput input{&line, reader.take_message_memory()};
    if (!message.empty()) {
      // The response, if any, followed by a line feed: in one write, or for
      // a large batch in parts as it is answered. The line's memory is given
      // back once its answers are made. Answered here, in this coroutine's
      // frame: a request takes no frame of its own for it.
      PayloadReply reply(writer, Delivery::Streamed, &input);
      co_await process_jsonrpc_payload(message, state, reply);
      if (reply.write_error()) co_return std::unexpected(reply.write_error());
      if (reply.answered()) {
        reply.text += '\n';
        reply.count();
        auto written = co_await writer.write_all(reply.text);
        if (!written) co_return written;
      }
    }
    input.answered();
    // The line's room is kept for the next one, unless a large message
    // grew it: an idle connection holds no more than an ordinary line.
    if (line.capacity() > kKeptLineCapacity) {
      std::string().swap(line);
    } else {
      line.clear();
    }
    auto read = co_await reader.read_line(line);
    if (!read) co_return read;
    if (line.empty()) co_return IoResult<void>{};
  }
}

asio::awaitable<IoResult<void>> serve_negotiated_jsonrpc(ByteStream& stream,
                                                         const FrontEnd& state) {
  core::logs::jsonrpc_uds().debug("G65: JSON-RPC explicitly negotiated");
  BufferedReader reader(stream);
  std::string first_line;
  auto read = co_await reader.read_line(first_line);
  if (!read) co_return read;
  co_return co_await serve_ndjson_lines(reader, stream, std::move(first_line), state);
}

}  // namespace kelvarn::api
