#pragma once
// The process's descriptor limit and the connection caps that must fit in it:
// every open connection holds a descriptor, and so do the service's own
// files, listeners, loops and calls to its peers.

#include <cstddef>
#include <cstdint>

namespace kelvarn::bin {

struct ConnectionCaps {
  std::size_t jsonrpc_tcp = 1024;
  std::size_t binrpc_tcp = 1024;
  std::size_t binrpc_uds = 1024;
  std::size_t jsonrpc_uds = 256;          // served at once
  std::size_t jsonrpc_uds_waiting = 1024;  // waiting for their turn

  friend bool operator==(const ConnectionCaps&, const ConnectionCaps&) = default;
};

// Descriptors kept free of connections: the service's own files, listeners
// and loops, and its calls to peers.
inline constexpr std::uint64_t kReservedDescriptors = 256;

// Raises the soft RLIMIT_NOFILE to the hard limit; the soft limit in force
// afterwards (the old one when it cannot be raised).
std::uint64_t raise_descriptor_limit();

// The caps unchanged when they fit in `limit` descriptors beside the
// reserve; otherwise each lowered in proportion (at least one), so that
// they do. The TCP caps count only with `tcp_on`.
ConnectionCaps caps_within(ConnectionCaps wanted, std::uint64_t limit, bool tcp_on);

}  // namespace kelvarn::bin
