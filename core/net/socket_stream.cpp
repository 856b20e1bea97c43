/*
 * Compiles SocketStream once for each of the TCP, local and generic stream sockets.
 */
#include "core/net/socket_stream.hpp"

namespace kelvarn::core {

template class SocketStream<asio::ip::tcp::socket>;
template class SocketStream<asio::local::stream_protocol::socket>;
template class SocketStream<asio::generic::stream_protocol::socket>;

}  // namespace kelvarn::core
