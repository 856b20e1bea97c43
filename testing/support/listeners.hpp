#pragma once
// The service's four listeners on one ledger service: JSON-RPC on TCP and on
// a Unix socket (which also serves the binary RPC to a connection that
// negotiates it), the binary RPC on TCP and on its own Unix socket, each with
// the connection settings that the test gives them.

#include <functional>
#include <optional>
#include <string>

#include "api/binrpc/server.hpp"
#include "api/jsonrpc/tcp_server.hpp"
#include "api/jsonrpc/uds_server.hpp"
#include "api/service/kelvarn_api_service.hpp"
#include "testing/support/runtime.hpp"

namespace kelvarn::testing {

class FourListeners {
 public:
  using Configure = std::function<void(api::net::ConnectionSettings&)>;

  // Starts the four, the TCP ones on 127.0.0.1 and a free port; one that does
  // not start fails the test.
  void start(Runtime& rt, api::KelvarnApiService& svc, const std::string& jsonrpc_path,
             const std::string& binrpc_path, const Configure& configure);
  // Stops those that run.
  void stop();

  unsigned short jsonrpc_port() const { return jsonrpc_tcp_->local_endpoint().port(); }
  unsigned short binrpc_port() const { return binrpc_tcp_->local_endpoint().port(); }

 private:
  std::optional<api::TcpServerHandle> jsonrpc_tcp_;
  std::optional<api::UdsServerHandle> jsonrpc_uds_;
  std::optional<api::binrpc::TcpServerHandle> binrpc_tcp_;
  std::optional<api::binrpc::UdsServerHandle> binrpc_uds_;
};

}  // namespace kelvarn::testing
