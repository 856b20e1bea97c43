#pragma once
// The service's TCP servers, binary RPC and JSON-RPC: each runs as a
// background task until its accept loop ends by itself or the process ends,
// and reports its end to the main wait.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "api/jsonrpc/auth.hpp"
#include "api/service/kelvarn_api_service.hpp"
#include "bin/server/runtime.hpp"

namespace kelvarn::bin {

// How a TCP server task ended: by itself, or with the text of what failed it.
struct TcpTaskEnd {
  enum class Server : std::uint8_t { BinRpc, JsonRpc };
  Server server = Server::JsonRpc;
  bool failed = false;
  std::string failure;  // what failed it, when failed
};

// The ends of the TCP server tasks, in the order they come.
class TcpTaskEnds {
 public:
  explicit TcpTaskEnds(const asio::any_io_executor& executor);
  ~TcpTaskEnds();
  TcpTaskEnds(const TcpTaskEnds&) = delete;
  TcpTaskEnds& operator=(const TcpTaskEnds&) = delete;

  // Keeps `end` for next(); from any thread.
  void report(TcpTaskEnd end);
  // The next end reported, once there is one.
  asio::awaitable<TcpTaskEnd> next();

 private:
  struct Channel;
  std::unique_ptr<Channel> channel_;
};

struct TcpServers {
  asio::ip::address ip;
  std::uint16_t binrpc_port = 0;
  std::uint16_t jsonrpc_port = 0;
  std::size_t binrpc_max_connections = 0;
  std::size_t jsonrpc_max_connections = 0;
  // The JSON-RPC Unix socket, as the JSON-RPC server's "vantid.announce" names it.
  std::string socket_path;
};

// Starts the binary-RPC server, then the JSON-RPC server, as tasks of
// `runtime.background`, serving `service` under `auth_mode`; each reports its
// end to `ends`.
void start_tcp_servers(const Runtime& runtime, const TcpServers& servers,
                       const api::KelvarnApiService& service, api::AuthMode auth_mode,
                       const std::shared_ptr<TcpTaskEnds>& ends);

}  // namespace kelvarn::bin
