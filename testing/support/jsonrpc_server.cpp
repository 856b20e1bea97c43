/*
 * Implements the JSON-RPC server fixture: start_uds or start_tcp runs the server's start coroutine
 * on the fixture's own loop and keeps the handle it gives. stop, which TearDown also calls, stops
 * each kept handle, waits for it to finish and then drops it. connect only reaches the Unix-socket
 * server at path_.
 */
#include "testing/support/jsonrpc_server.hpp"

#include <utility>

namespace kelvarn::testing {

void JsonRpcServerTest::TearDown() {
  stop();
  core::reset_log_levels();
}

void JsonRpcServerTest::start_uds(api::UdsServerSettings settings, api::AuthMode mode) {
  auto started = runtime_.run(start_jsonrpc_uds_server(path_, service_, mode, std::move(settings)));
  // On failure ASSERT_TRUE returns from this method, so no handle is kept and stop skips this
  // server.
  ASSERT_TRUE(started) << started.error().to_string();
  uds_server_.emplace(std::move(*started));
}

void JsonRpcServerTest::start_tcp(api::TcpServerSettings settings, api::AuthMode mode) {
  auto started = runtime_.run(start_jsonrpc_tcp_server("127.0.0.1:0", service_, mode, settings));
  ASSERT_TRUE(started) << started.error().to_string();
  tcp_server_.emplace(std::move(*started));
  // Binding to port 0 lets the system pick a free port; the port actually bound is read back here.
  port_ = tcp_server_->local_endpoint().port();
}

void JsonRpcServerTest::stop() {
  if (uds_server_) {
    uds_server_->stop();
    // A server that is not done within wait_until's limit fails the test, but its handle is still
    // dropped.
    EXPECT_TRUE(wait_until([&] { return uds_server_->done(); }));
    uds_server_.reset();
  }
  if (tcp_server_) {
    tcp_server_->stop();
    EXPECT_TRUE(wait_until([&] { return tcp_server_->done(); }));
    tcp_server_.reset();
  }
}

RawClient JsonRpcServerTest::connect() const {
  return RawClient::unix_socket(path_);
}

}  // namespace kelvarn::testing
