#pragma once
// The options of the `server` subcommand, as the command line hands them to
// the start-up.

#include <cstdint>
#include <optional>
#include <string>

namespace kelvarn::bin {

struct ServerOptions {
  std::optional<std::uint16_t> binrpc_port;
  // `--port` when given, else `--jsonrpc-port`.
  std::optional<std::uint16_t> jsonrpc_port;
  std::optional<std::string> bind_address;
  // JSON-RPC Unix-socket path override.
  std::optional<std::string> socket;
  // Accepted; changes nothing but one warning line at start-up.
  bool abstract = false;

  friend bool operator==(const ServerOptions&, const ServerOptions&) = default;
};

}  // namespace kelvarn::bin
