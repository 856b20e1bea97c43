#pragma once
// The `server` subcommand: start-up, main wait and ordered shutdown.

#include <asio/awaitable.hpp>

#include "bin/config/server_options.hpp"
#include "bin/server/runtime.hpp"

namespace kelvarn::bin {

// Runs the service until SIGTERM or SIGINT, or until a TCP server ends, then
// shuts it down. Returns the exit status: 0 after a signal, 1 when a TCP
// server ended. A fatal start-up error ends the process itself with status 1.
// The TCP servers are left running in `runtime.background`.
asio::awaitable<int> run_server(ServerOptions options, Runtime runtime);

}  // namespace kelvarn::bin
