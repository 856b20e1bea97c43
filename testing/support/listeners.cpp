/*
 * Starts the four listeners in a fixed order. Each gets its own settings object, which first
 * passes through the test's configure callback, so one callback shapes all four. Each start runs
 * on the given Runtime's loop, and the handle it gives is kept. A start that fails ends start
 * through ASSERT_TRUE, and the listeners started before it stay kept. stop resets each optional,
 * which destroys the handles.
 */
#include "testing/support/listeners.hpp"

#include <utility>

#include <gtest/gtest.h>

#include <asio/ip/address_v4.hpp>

#include "api/binrpc/connection.hpp"

namespace kelvarn::testing {

void FourListeners::start(Runtime& rt, api::KelvarnApiService& svc, const std::string& jsonrpc_path,
                          const std::string& binrpc_path, const Configure& configure) {
  constexpr auto kMode = api::AuthMode::Permissive;
  api::TcpServerSettings tcp;
  configure(tcp);
  auto jsonrpc_tcp =
      rt.run(api::start_jsonrpc_tcp_server("127.0.0.1:0", svc, kMode, std::move(tcp)));
  ASSERT_TRUE(jsonrpc_tcp);
  jsonrpc_tcp_.emplace(std::move(*jsonrpc_tcp));

  api::UdsServerSettings uds;
  // This is set before configure runs, so the callback can still replace it.
  uds.binrpc = &api::binrpc::serve_negotiated_binrpc;  // as the service serves it
  configure(uds);
  auto jsonrpc_uds =
      rt.run(api::start_jsonrpc_uds_server(jsonrpc_path, svc, kMode, std::move(uds)));
  ASSERT_TRUE(jsonrpc_uds);
  jsonrpc_uds_.emplace(std::move(*jsonrpc_uds));

  api::binrpc::ServerSettings b_tcp;
  configure(b_tcp);
  auto binrpc_tcp = rt.run(api::binrpc::start_binrpc_tcp_server(
      asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), svc, kMode, std::move(b_tcp)));
  ASSERT_TRUE(binrpc_tcp);
  binrpc_tcp_.emplace(std::move(*binrpc_tcp));

  api::binrpc::ServerSettings b_uds;
  configure(b_uds);
  auto binrpc_uds =
      rt.run(api::binrpc::start_binrpc_uds_server(binrpc_path, svc, kMode, std::move(b_uds)));
  ASSERT_TRUE(binrpc_uds);
  binrpc_uds_.emplace(std::move(*binrpc_uds));
}

void FourListeners::stop() {
  jsonrpc_tcp_.reset();
  jsonrpc_uds_.reset();
  binrpc_tcp_.reset();
  binrpc_uds_.reset();
}

}  // namespace kelvarn::testing
