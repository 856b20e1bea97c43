#pragma once
// Connected pairs of Unix sockets for tests of what the service writes and
// reads: the service's end as the project's byte stream, and the peer's end
// driven directly by the test.

#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include "core/net/stream_io.hpp"

namespace kelvarn::testing {

// One end of a connected pair as a byte stream on `ctx`, and the other end's
// descriptor, which the caller owns.
struct StreamAndPeer {
  std::unique_ptr<core::ByteStream> stream;
  int peer = -1;
};
StreamAndPeer stream_pair(asio::io_context& ctx);

// A pair on a loop of its own, the peer's end as an Asio socket.
struct SocketPair {
  SocketPair();

  asio::io_context ctx;
  asio::local::stream_protocol::socket peer{ctx};
  std::unique_ptr<core::ByteStream> service;

  // What the service wrote, up to its closing the stream.
  std::string written_by_service();
};

}  // namespace kelvarn::testing
