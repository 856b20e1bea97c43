// Opening streams to endpoints: Unix sockets (files and abstract names), TCP,
// and the refused mesh relay.

#include "core/transport/connect.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>

#include "testing/peers/peer_testing.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::core {
namespace {

using kelvarn::testing::run_sync;

// The outcome of a connect: "connected" or the error's display.
std::string outcome(TransportEndpoint endpoint) {
  // The coroutine takes the endpoint by value so that its frame owns it, and run_sync drives it to
  // completion.
  return run_sync([](TransportEndpoint e) -> asio::awaitable<std::string> {
    auto stream = co_await connect_endpoint(e);
    co_return stream ? std::string("connected") : stream.error().to_string();
  }(std::move(endpoint)));
}

TransportEndpoint uds(std::string path) {
  return TransportEndpoint{TransportEndpoint::Uds{std::move(path)}};
}

// Each bad path fails with the path in the message: the missing file fails with the system's
// error, the others with unix_address's checks, and the empty path fails at the system's connect.
TEST(ConnectEndpoint, UnixSocketFailuresNameThePath) {
  kelvarn::testing::peers::TempDir dir;
  const std::string missing = dir.file("missing.sock");
  // "/" plus 107 bytes is 108, a path with no room left for its terminator.
  const std::string long_path = "/" + std::string(107, 'p');
  // A NUL plus 108 bytes: a 108-byte name, one byte over the abstract limit.
  const std::string long_name = std::string(1, '\0') + std::string(108, 'n');
  // The explicit length keeps the interior NUL, which a plain C string would cut off.
  const std::string with_nul = std::string("/tmp/a\0b", 8);
  const std::pair<std::string, std::string> cases[] = {
      {missing,
       "ipc error (connect): UDS connection to " + missing + " failed: No such file or directory"},
      {long_path, "ipc error (connect): UDS connection to " + long_path +
                      " failed: path must be shorter than SUN_LEN"},
      {long_name, "ipc error (connect): UDS connection to " + long_name +
                      " failed: abstract socket name must be shorter than SUN_LEN"},
      {with_nul, "ipc error (connect): UDS connection to " + with_nul +
                     " failed: paths must not contain interior null bytes"},
      {"", "ipc error (connect): UDS connection to  failed: Invalid argument"},
  };
  for (const auto& [path, text] : cases) EXPECT_EQ(outcome(uds(path)), text);
}

TEST(ConnectEndpoint, ReachesFileAndAbstractUnixSockets) {
  asio::io_context ctx;
  kelvarn::testing::peers::TempDir dir;
  using asio::local::stream_protocol;
  // The acceptor binds and listens at the file, so the connect completes from the backlog without
  // an accept.
  stream_protocol::acceptor file(ctx, stream_protocol::endpoint(dir.file("s.sock")));
  EXPECT_EQ(outcome(uds(dir.file("s.sock"))), "connected");

  // The longest abstract name: 107 bytes after the leading NUL, more than
  // Asio's own endpoint takes, so the listener is bound by hand.
  const std::string name =
      std::string(1, '\0') + "kelvarn-" + std::to_string(::getpid()) + std::string(90, 'x');
  // Padded to 108 bytes in all: the NUL and a 107-byte name.
  const std::string abstract_name = name + std::string(108 - name.size(), 'y');
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, abstract_name.data(), abstract_name.size());
  // Bound with the full sizeof(addr), which matches the header + 1 + 107 that unix_address counts
  // for this name.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_EQ(outcome(uds(abstract_name)), "connected");
  // The shorter prefix names no listener, so the connect reaches the system and is refused.
  EXPECT_EQ(
      outcome(uds(abstract_name.substr(0, 100))).find("Connection refused") != std::string::npos,
      true);
  ::close(fd);
}

TEST(ConnectEndpoint, TcpLiteralsAndNames) {
  asio::io_context ctx;
  // Port 0 lets the system pick a free port, read back on the next line.
  asio::ip::tcp::acceptor listener(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = listener.local_endpoint().port();
  EXPECT_EQ(outcome(TransportEndpoint{TransportEndpoint::Tcp{"127.0.0.1", port}}), "connected");
  // "localhost" is not a literal, so this one goes through the resolver.
  EXPECT_EQ(outcome(TransportEndpoint{TransportEndpoint::Tcp{"localhost", port}}), "connected");
  // A port held by a socket that does not listen refuses connections.
  asio::ip::tcp::socket bound(ctx, asio::ip::tcp::v4());
  bound.bind({asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t refusing = bound.local_endpoint().port();
  EXPECT_EQ(outcome(TransportEndpoint{TransportEndpoint::Tcp{"127.0.0.1", refusing}}),
            "ipc error (connect): TCP connection to 127.0.0.1:" + std::to_string(refusing) +
                " failed: Connection refused");
}

TEST(ConnectEndpoint, MeshRelayIsRefused) {
  EXPECT_EQ(outcome(TransportEndpoint{TransportEndpoint::MeshRelay{"peer-1", "ledger"}}),
            "ipc error (connect): mesh relay transport not yet available (peer: peer-1, "
            "capability: ledger)");
}

}  // namespace
}  // namespace kelvarn::core
