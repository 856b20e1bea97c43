/*
 * Opens a byte stream to a transport endpoint on the calling coroutine's executor, choosing by
 * which alternative the endpoint holds. A Unix socket is reached through an address built by hand
 * from the path. TCP takes a literal address as it is, or else resolves the host and tries each
 * result in order. The mesh relay is always refused. Every failure becomes an Ipc error of phase
 * connect that names the target and the reason, and a success hands back the connected socket
 * wrapped in a SocketStream.
 */
#include "core/transport/connect.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/log_targets.hpp"
#include "core/net/socket_stream.hpp"

namespace kelvarn::core {

namespace {

using asio::experimental::as_tuple;
using Connected = Result<std::unique_ptr<ByteStream>>;

// The path goes into the text as given, so an abstract name keeps its leading NUL in the message,
// as the tests expect.
KelvarnError uds_failure(std::string_view path, std::string_view why) {
  return KelvarnError::ipc(IpcPhase::connect(),
                           fmt::format("UDS connection to {} failed: {}", path, why));
}

KelvarnError tcp_failure(const TransportEndpoint::Tcp& tcp, std::string_view why) {
  return KelvarnError::ipc(IpcPhase::connect(), fmt::format("TCP connection to {}:{} failed: {}",
                                                            tcp.host, tcp.port, why));
}

// The Unix-socket address of `path`: a leading NUL names an abstract socket
// (the rest is the name, taken as it is), anything else a file. Built by hand
// because Asio's endpoint keeps room for a terminator that an abstract name
// of the full length does not have.
std::expected<asio::generic::stream_protocol::endpoint, std::string> unix_address(
    std::string_view path) {
  // Zero-filled, so an abstract name's first byte is already NUL, and a file path's terminator is
  // already in place after the copied bytes.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The whole of sun_path; the tests take it as 108 bytes.
  constexpr std::size_t kRoom = sizeof(addr.sun_path);
  // The address length counts the header in front of sun_path plus the bytes of sun_path in use.
  std::size_t length = offsetof(sockaddr_un, sun_path);
  if (!path.empty() && path.front() == '\0') {
    const std::string_view name = path.substr(1);
    // With 108 bytes of room, a 107-byte name fits beside its leading NUL, and a 108-byte name
    // fails (109 > 108).
    if (name.size() + 1 > kRoom)
      return std::unexpected("abstract socket name must be shorter than SUN_LEN");
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // No terminator is counted: an abstract name is exactly these bytes, so a 100-byte prefix of a
    // listening name is a different name.
    length += 1 + name.size();
  } else {
    // An interior NUL would end the path early once the system reads it as a C string.
    if (path.find('\0') != std::string_view::npos) {
      return std::unexpected("paths must not contain interior null bytes");
    }
    // Fails at 108 bytes or more, so the longest file path is 107 bytes plus its terminator.
    if (path.size() >= kRoom) return std::unexpected("path must be shorter than SUN_LEN");
    std::memcpy(addr.sun_path, path.data(), path.size());
    // An empty path leaves the address unnamed; the system refuses it.
    if (!path.empty()) length += path.size() + 1;
  }
  // Built from the raw address and its computed length, with protocol 0.
  return asio::generic::stream_protocol::endpoint(&addr, length, 0);
}

// Address errors are reported before any socket is opened. The socket is opened as a generic
// AF_UNIX stream so that it matches the generic endpoint.
asio::awaitable<Connected> connect_uds(const TransportEndpoint::Uds& uds) {
  auto address = unix_address(uds.path);
  if (!address) co_return std::unexpected(uds_failure(uds.path, address.error()));
  asio::generic::stream_protocol::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  socket.open(asio::generic::stream_protocol(AF_UNIX, 0), ec);
  if (ec) co_return std::unexpected(uds_failure(uds.path, ec.message()));
  // as_tuple hands back the error as a value instead of throwing it, so it can become a Result
  // error.
  auto [connect_ec] = co_await socket.async_connect(*address, as_tuple(asio::use_awaitable));
  if (connect_ec) co_return std::unexpected(uds_failure(uds.path, connect_ec.message()));
  co_return std::make_unique<SocketStream<asio::generic::stream_protocol::socket>>(
      std::move(socket));
}

asio::awaitable<Connected> connect_tcp(const TransportEndpoint::Tcp& tcp) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<asio::ip::tcp::endpoint> candidates;
  std::error_code literal_ec;
  // A parse failure here only means the host is a name, so the error code is used to choose the
  // resolver path, not reported.
  const asio::ip::address literal = asio::ip::make_address(tcp.host, literal_ec);
  if (!literal_ec) {
    // A literal address is used as it is, never looked up.
    candidates.emplace_back(literal, tcp.port);
  } else {
    asio::ip::tcp::resolver resolver(executor);
    // numeric_service marks the port text as a number, so no service lookup takes place.
    auto [resolve_ec, results] = co_await resolver.async_resolve(
        tcp.host, std::to_string(tcp.port), asio::ip::tcp::resolver::numeric_service,
        as_tuple(asio::use_awaitable));
    if (resolve_ec) co_return std::unexpected(tcp_failure(tcp, resolve_ec.message()));
    for (const auto& entry : results) candidates.push_back(entry.endpoint());
  }
  // Covers a resolver that succeeds but returns no entries.
  if (candidates.empty()) {
    co_return std::unexpected(tcp_failure(tcp, "could not resolve to any address"));
  }
  // Only the most recent failure is reported: with two candidates that both refuse, the message is
  // the second one's.
  std::error_code last;
  for (const auto& candidate : candidates) {
    // A fresh socket for each attempt keeps one candidate's failed connect from affecting the
    // next.
    asio::ip::tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(candidate, as_tuple(asio::use_awaitable));
    if (ec) {
      last = ec;
      continue;
    }
    std::error_code nodelay_ec;
    // Turning off Nagle's delay is only a tuning step, so a failure is traced and the connection
    // is still returned.
    socket.set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
    if (nodelay_ec)
      logs::transport_stream().trace("TCP set_nodelay failed (non-fatal): {}",
                                     nodelay_ec.message());
    co_return std::make_unique<SocketStream<asio::ip::tcp::socket>>(std::move(socket));
  }
  co_return std::unexpected(tcp_failure(tcp, last.message()));
}

}  // namespace

// Any endpoint that is neither Uds nor Tcp is taken as MeshRelay and refused, with its peer and
// capability in the text, before any network work.
asio::awaitable<Result<std::unique_ptr<ByteStream>>> connect_endpoint(
    const TransportEndpoint& endpoint) {
  if (const auto* uds = std::get_if<TransportEndpoint::Uds>(&endpoint.value)) {
    co_return co_await connect_uds(*uds);
  }
  if (const auto* tcp = std::get_if<TransportEndpoint::Tcp>(&endpoint.value)) {
    co_return co_await connect_tcp(*tcp);
  }
  const auto& relay = std::get<TransportEndpoint::MeshRelay>(endpoint.value);
  co_return std::unexpected(KelvarnError::ipc(
      IpcPhase::connect(),
      fmt::format("mesh relay transport not yet available (peer: {}, capability: {})",
                  relay.peer_id, relay.capability)));
}

}  // namespace kelvarn::core
