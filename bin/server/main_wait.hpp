#pragma once
// What the service does once it has started: the main wait, then its one
// ordered way down.

#include <optional>

#include <asio/awaitable.hpp>

#include "api/binrpc/server.hpp"
#include "api/jsonrpc/uds_server.hpp"
#include "bin/server/lifecycle.hpp"
#include "bin/server/runtime.hpp"
#include "bin/server/service_files.hpp"
#include "bin/server/tcp_tasks.hpp"

namespace kelvarn::bin {

// Waits for SIGTERM or SIGINT or, when `tcp_ends` is given, for the end of a
// TCP server task, whichever comes first; the exit status then: 0 after a
// signal, 1 after a TCP server task ended (the service is left without that
// front end).
asio::awaitable<int> wait_for_stop(TcpTaskEnds* tcp_ends);

struct UnixSocketServers {
  std::optional<api::UdsServerHandle> jsonrpc;
  std::optional<api::binrpc::UdsServerHandle> binrpc;
};

// The service's one way down, strictly in this order; each step waits for
// the one before. Ends once every connection and background task has left
// the service's gate, or once the shutdown grace (kShutdownGrace) has run out.
asio::awaitable<void> shut_down(const Runtime& runtime, UnixSocketServers& servers,
                                LifecycleManager& lifecycle, const ServiceFiles& files);

}  // namespace kelvarn::bin
