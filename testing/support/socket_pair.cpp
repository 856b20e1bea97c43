/*
 * Builds connected Unix socket pairs for tests. stream_pair wraps one end as the project's byte
 * stream and hands back the other end's raw descriptor. SocketPair adopts that descriptor as its
 * Asio peer socket on its own loop.
 */
#include "testing/support/socket_pair.hpp"

#include <system_error>

#include <asio/local/connect_pair.hpp>
#include <asio/read.hpp>

#include "core/net/socket_stream.hpp"

namespace kelvarn::testing {

using UnixSocket = asio::local::stream_protocol::socket;

StreamAndPeer stream_pair(asio::io_context& ctx) {
  UnixSocket mine(ctx);
  UnixSocket theirs(ctx);
  asio::local::connect_pair(mine, theirs);
  return {std::make_unique<core::SocketStream<UnixSocket>>(std::move(mine)), theirs.release()};
}

SocketPair::SocketPair() {
  auto [stream, fd] = stream_pair(ctx);
  peer.assign(asio::local::stream_protocol(), fd);
  service = std::move(stream);
}

std::string SocketPair::written_by_service() {
  // Closing the service end first makes the peer's read below stop at end of input, not block.
  service->close();
  std::string out;
  std::error_code ec;
  // The error code is ignored: end of input ends the read, and out keeps every byte received
  // before it.
  asio::read(peer, asio::dynamic_buffer(out), ec);
  return out;
}

}  // namespace kelvarn::testing
