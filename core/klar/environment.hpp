#pragma once
// What the secure channel reads from the process's settings. Each is read
// afresh at every use (a changed environment applies to the next handshake
// or provider call); the start-up supplies readers over the environment,
// tests supply fixed values.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kelvarn::core::klar {

struct KlarEnvironment {
  // The family seed exactly as set (untrimmed), or none. A secret: never
  // logged and never put into an error text.
  std::function<std::optional<std::string>()> family_seed;
  // Whether every new provider connection first runs the KLAR initiator.
  std::function<bool()> strict_mode;
  // The security provider's socket for a KLAR hello when none was configured
  // at start-up.
  std::function<std::optional<std::filesystem::path>()> resolve_provider_socket;
  // Why a provider socket's directory must not be used, or none: a socket
  // that the settings place in the shared temporary directory is reached
  // only while that directory is the service's private one. Empty: none.
  std::function<std::optional<std::string>(const std::filesystem::path& socket)>
      unusable_socket_dir;
};

// The security provider configured at start-up for a named family.
struct KlarProviderConfig {
  std::filesystem::path provider_socket;
  std::string family_id;

  friend bool operator==(const KlarProviderConfig&, const KlarProviderConfig&) = default;
};

}  // namespace kelvarn::core::klar
