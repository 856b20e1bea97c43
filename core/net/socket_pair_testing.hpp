#pragma once
// A connected pair of Unix sockets for tests of what the service writes and
// reads: the service's end as a ByteStream, and the peer's end driven
// directly by the test.

#include <memory>
#include <string>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>

#include "core/net/stream_io.hpp"

namespace kelvarn::core::testing {

struct SocketPair {
  asio::io_context ctx;
  asio::local::stream_protocol::socket peer{ctx};
  std::unique_ptr<SocketStream<asio::local::stream_protocol::socket>> service;

  SocketPair() {
    asio::local::stream_protocol::socket mine(ctx);
    asio::local::connect_pair(mine, peer);
    service = std::make_unique<SocketStream<asio::local::stream_protocol::socket>>(std::move(mine));
  }

  // What the service wrote, up to its closing the stream.
  std::string written_by_service() {
    service->close();
    std::string out;
    std::error_code ec;
    asio::read(peer, asio::dynamic_buffer(out), ec);
    return out;
  }
};

}  // namespace kelvarn::core::testing
