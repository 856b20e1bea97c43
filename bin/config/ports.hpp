#pragma once
// Port, bind-address and TCP-switch settings. Log lines carry the target
// kelvarn_core::constants::network; every call reads the environment afresh
// and logs again.

#include <cstdint>
#include <optional>
#include <string>

#include "bin/config/server_options.hpp"
#include "bin/config/settings.hpp"
#include "core/transport/transport_endpoint.hpp"

namespace kelvarn::bin {

inline constexpr std::uint16_t kDefaultBinrpcPort = 9001;
inline constexpr std::uint16_t kDefaultJsonrpcPort = 8080;
inline constexpr std::string_view kDefaultBindAddress = "0.0.0.0";

// The first valid of the prefixed and the unprefixed value, else the default.
// An invalid present value is logged at WARN and the next one is tried.
std::uint16_t select_binrpc_port(const std::optional<std::string>& prefixed,
                                 const std::optional<std::string>& unprefixed);
std::uint16_t select_jsonrpc_port(const std::optional<std::string>& prefixed,
                                  const std::optional<std::string>& unprefixed);
// The first present value, unchecked, else "0.0.0.0".
std::string select_bind_address(const std::optional<std::string>& prefixed,
                                const std::optional<std::string>& unprefixed);
// The first present value decides alone: "1", or "true" / "yes" in any case.
bool env_flag_is_truthy(const std::optional<std::string>& first,
                        const std::optional<std::string>& second);

// KELVARN_BINRPC_PORT, then BINRPC_PORT.
std::uint16_t resolve_binrpc_port(const Env& env);
// KELVARN_JSONRPC_PORT, then JSONRPC_PORT.
std::uint16_t resolve_jsonrpc_port(const Env& env);
// KELVARN_BIND_ADDRESS, then BIND_ADDRESS.
std::string resolve_bind_address(const Env& env);
// USE_OS_ASSIGNED_PORTS, then KELVARN_OS_PORTS.
bool os_assigned_ports_enabled(const Env& env);
// 0 when the OS-assigned switch is on, else the resolved port; the port is
// resolved (and logged) either way.
std::uint16_t binrpc_port_or_os_assigned(const Env& env);
std::uint16_t jsonrpc_port_or_os_assigned(const Env& env);
// Whether any of the four port variables is present (whatever its value),
// else the OS-assigned switch.
bool tcp_port_env_present(const Env& env);

// How the start-up combines the command line, an injected transport endpoint
// and the environment.

// On when a port option is given, else when tcp_port_env_present, else when
// the endpoint is of kind `tcp`.
bool tcp_switch_on(const ServerOptions& options,
                   const std::optional<core::TransportEndpoint>& endpoint, const Env& env);
// A `tcp` endpoint's host, else the option, else resolve_bind_address.
std::string effective_bind_address(const ServerOptions& options,
                                   const std::optional<core::TransportEndpoint>& endpoint,
                                   const Env& env);
// The binary-RPC port: the option, else binrpc_port_or_os_assigned.
std::uint16_t effective_binrpc_port(const ServerOptions& options, const Env& env);
// The JSON-RPC port as configured (banner, advertisement): the option, else
// jsonrpc_port_or_os_assigned. A `tcp` endpoint does not change it.
std::uint16_t configured_jsonrpc_port(const ServerOptions& options, const Env& env);
// The port the JSON-RPC TCP listener binds: a `tcp` endpoint's port, else
// configured_jsonrpc_port.
std::uint16_t listener_jsonrpc_port(const ServerOptions& options,
                                    const std::optional<core::TransportEndpoint>& endpoint,
                                    const Env& env);

}  // namespace kelvarn::bin
