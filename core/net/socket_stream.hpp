#pragma once
// The byte streams over the service's three kinds of socket, compiled once,
// in socket_stream.cpp: a unit that includes this header links to their
// reads and composed writes instead of generating its own copies.

#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>

#include "core/net/stream_io.hpp"

namespace kelvarn::core {

extern template class SocketStream<asio::ip::tcp::socket>;
extern template class SocketStream<asio::local::stream_protocol::socket>;
extern template class SocketStream<asio::generic::stream_protocol::socket>;

}  // namespace kelvarn::core
