#pragma once
// Opening a byte stream to a transport endpoint.

#include <memory>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/net/stream_io.hpp"
#include "core/transport/transport_endpoint.hpp"

namespace kelvarn::core {

// A new connection to the endpoint, on the calling coroutine's executor.
// Failures are Ipc errors of phase Connect: "UDS connection to {} failed: {}",
// "TCP connection to {}:{} failed: {}", "mesh relay transport not yet
// available (peer: {}, capability: {})". No time limit of its own: callers
// bound it with their deadline.
asio::awaitable<Result<std::unique_ptr<ByteStream>>> connect_endpoint(
    const TransportEndpoint& endpoint);

}  // namespace kelvarn::core
