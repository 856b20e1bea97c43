/*
 * Resolves the network listening settings from the environment and from the command-line options.
 * Each port setting pairs a prefixed and an unprefixed variable, tried in that order through
 * parse_port, with a compiled-in default; the OS-assigned switch then replaces the resolved port
 * with 0. The start-up helpers layer three sources: an injected tcp endpoint first where it
 * applies, then ServerOptions, then the environment. Each resolution from the environment logs its
 * decision to the network settings target, so repeated calls log again.
 */
#include "bin/config/ports.hpp"

#include "core/log_targets.hpp"

namespace kelvarn::bin {

namespace {

// The variables, default and line texts of one port setting.
struct PortSetting {
  std::string_view prefixed;
  std::string_view unprefixed;
  std::uint16_t fallback;
  // Protocol name used inside the log texts, for example "JSON-RPC".
  std::string_view protocol;  // as the lines name it
};

constexpr PortSetting kBinrpc{"KELVARN_BINRPC_PORT", "BINRPC_PORT", kDefaultBinrpcPort, "binrpc"};
constexpr PortSetting kJsonrpc{"KELVARN_JSONRPC_PORT", "JSONRPC_PORT", kDefaultJsonrpcPort,
                               "JSON-RPC"};

std::uint16_t select_port(const PortSetting& setting, const std::optional<std::string>& prefixed,
                          const std::optional<std::string>& unprefixed) {
  auto& log = core::logs::network_settings();
  // Tries the prefixed value, then the unprefixed one. An absent value is skipped silently; a
  // present invalid one warns, and the next is tried. With KELVARN_JSONRPC_PORT "abc" and
  // JSONRPC_PORT "9090", this warns once and returns 9090.
  for (const auto& [name, value] :
       {std::pair{setting.prefixed, &prefixed}, std::pair{setting.unprefixed, &unprefixed}}) {
    if (!value->has_value()) continue;
    if (const auto port = parse_port(**value)) {
      log.debug("Using {} port from {}: {}", setting.protocol, name, *port);
      return *port;
    }
    // The text says "using default" even when a later variable then supplies the port.
    log.warn("Invalid {} value: {}, using default", name, **value);
  }
  // Reached only when neither value is both present and valid.
  log.debug("Using default {} port: {}", setting.protocol, setting.fallback);
  return setting.fallback;
}

std::uint16_t port_or_os_assigned(const PortSetting& setting, const Env& env) {
  // The port is selected, and logged, before the switch is applied, so the selection line comes
  // before the OS-assigned line.
  const bool os_assigned = os_assigned_ports_enabled(env);
  const std::uint16_t port =
      select_port(setting, env_as_set(env, setting.prefixed), env_as_set(env, setting.unprefixed));
  if (!os_assigned) return port;
  core::logs::network_settings().debug("Using OS-assigned port for {}", setting.protocol);
  // Port 0 lets the OS pick the port at bind time.
  return 0;
}

const core::TransportEndpoint::Tcp* tcp_endpoint(
    const std::optional<core::TransportEndpoint>& endpoint) {
  // Null for an absent endpoint or for one of another kind, such as a mesh relay.
  return endpoint ? std::get_if<core::TransportEndpoint::Tcp>(&endpoint->value) : nullptr;
}

}  // namespace

std::uint16_t select_binrpc_port(const std::optional<std::string>& prefixed,
                                 const std::optional<std::string>& unprefixed) {
  return select_port(kBinrpc, prefixed, unprefixed);
}

std::uint16_t select_jsonrpc_port(const std::optional<std::string>& prefixed,
                                  const std::optional<std::string>& unprefixed) {
  return select_port(kJsonrpc, prefixed, unprefixed);
}

std::string select_bind_address(const std::optional<std::string>& prefixed,
                                const std::optional<std::string>& unprefixed) {
  auto& log = core::logs::network_settings();
  // A present value wins even when empty, and it is not validated.
  if (prefixed) {
    log.debug("Using bind address from KELVARN_BIND_ADDRESS: {}", *prefixed);
    return *prefixed;
  }
  if (unprefixed) {
    log.debug("Using bind address from BIND_ADDRESS: {}", *unprefixed);
    return *unprefixed;
  }
  log.debug("Using default bind address: {}", kDefaultBindAddress);
  return std::string(kDefaultBindAddress);
}

bool env_flag_is_truthy(const std::optional<std::string>& first,
                        const std::optional<std::string>& second) {
  // Presence, not truthiness, picks the value: with first "" and second "1" the result is false.
  const auto& value = first ? first : second;
  if (!value) return false;
  // No character outside ASCII lower-cases into these words, so an ASCII
  // comparison is the Unicode one.
  return *value == "1" || ascii_iequals(*value, "true") || ascii_iequals(*value, "yes");
}

std::uint16_t resolve_binrpc_port(const Env& env) {
  return select_binrpc_port(env_as_set(env, kBinrpc.prefixed), env_as_set(env, kBinrpc.unprefixed));
}

std::uint16_t resolve_jsonrpc_port(const Env& env) {
  return select_jsonrpc_port(env_as_set(env, kJsonrpc.prefixed),
                             env_as_set(env, kJsonrpc.unprefixed));
}

std::string resolve_bind_address(const Env& env) {
  return select_bind_address(env_as_set(env, "KELVARN_BIND_ADDRESS"),
                             env_as_set(env, "BIND_ADDRESS"));
}

bool os_assigned_ports_enabled(const Env& env) {
  return env_flag_is_truthy(env_as_set(env, "USE_OS_ASSIGNED_PORTS"),
                            env_as_set(env, "KELVARN_OS_PORTS"));
}

std::uint16_t binrpc_port_or_os_assigned(const Env& env) {
  return port_or_os_assigned(kBinrpc, env);
}

std::uint16_t jsonrpc_port_or_os_assigned(const Env& env) {
  return port_or_os_assigned(kJsonrpc, env);
}

bool tcp_port_env_present(const Env& env) {
  // Only presence counts here. Even an empty or invalid port value switches TCP on, and nothing is
  // logged.
  for (const auto name :
       {kJsonrpc.prefixed, kJsonrpc.unprefixed, kBinrpc.prefixed, kBinrpc.unprefixed}) {
    if (env_as_set(env, name)) return true;
  }
  return os_assigned_ports_enabled(env);
}

bool tcp_switch_on(const ServerOptions& options,
                   const std::optional<core::TransportEndpoint>& endpoint, const Env& env) {
  // Any one trigger suffices; the options are tested for presence, so a given port of 0 still
  // counts.
  return options.binrpc_port || options.jsonrpc_port || tcp_port_env_present(env) ||
         tcp_endpoint(endpoint) != nullptr;
}

std::string effective_bind_address(const ServerOptions& options,
                                   const std::optional<core::TransportEndpoint>& endpoint,
                                   const Env& env) {
  if (const auto* tcp = tcp_endpoint(endpoint)) return tcp->host;
  if (options.bind_address) return *options.bind_address;
  return resolve_bind_address(env);
}

std::uint16_t effective_binrpc_port(const ServerOptions& options, const Env& env) {
  // A given option bypasses the environment, so neither the OS-assigned switch nor any log line
  // applies.
  if (options.binrpc_port) return *options.binrpc_port;
  return binrpc_port_or_os_assigned(env);
}

std::uint16_t configured_jsonrpc_port(const ServerOptions& options, const Env& env) {
  if (options.jsonrpc_port) return *options.jsonrpc_port;
  return jsonrpc_port_or_os_assigned(env);
}

std::uint16_t listener_jsonrpc_port(const ServerOptions& options,
                                    const std::optional<core::TransportEndpoint>& endpoint,
                                    const Env& env) {
  // Only the listener takes the endpoint's port, so the bound port can differ from the configured
  // one.
  if (const auto* tcp = tcp_endpoint(endpoint)) return tcp->port;
  return configured_jsonrpc_port(options, env);
}

}  // namespace kelvarn::bin
