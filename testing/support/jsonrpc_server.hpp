#pragma once
// The fixture of the JSON-RPC server tests: a real ledger service behind a
// JSON-RPC server on a Unix socket or on TCP, run on a loop of its own, with
// every log line captured.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/jsonrpc/tcp_server.hpp"
#include "api/jsonrpc/uds_server.hpp"
#include "api/service/kelvarn_api_service.hpp"
#include "core/log.hpp"
#include "testing/support/clients.hpp"
#include "testing/support/runtime.hpp"

namespace kelvarn::testing {

class JsonRpcServerTest : public ::testing::Test {
 protected:
  // Stops the servers still running and drops every per-target log level.
  void TearDown() override;

  // Starts the Unix-socket server on `path_`.
  void start_uds(api::UdsServerSettings settings = {},
                 api::AuthMode mode = api::AuthMode::Permissive);
  // Starts the TCP server on 127.0.0.1 and a free port, kept in `port_`.
  void start_tcp(api::TcpServerSettings settings = {},
                 api::AuthMode mode = api::AuthMode::Permissive);
  // Stops the servers that run and waits until each is done.
  void stop();

  // A new connection to the Unix-socket server.
  RawClient connect() const;

  Runtime runtime_;  // outlives the handles
  TempDir dir_;
  std::string path_ = dir_.file("jsonrpc.sock");
  api::KelvarnApiService service_;
  core::LogCapture logs_;
  std::optional<api::UdsServerHandle> uds_server_;
  std::optional<api::TcpServerHandle> tcp_server_;
  unsigned short port_ = 0;
};

}  // namespace kelvarn::testing
