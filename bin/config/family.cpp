/*
 * Reads the family settings from an Env: the family seed, the strict-mode switch and the security
 * provider's socket. It also runs two checks that refuse the insecure switch with a family and an
 * unsafe fallback directory. The socket functions build on each other:
 * klar_provider_socket_default feeds klar_provider_socket_path with the variables, and both
 * resolve_klar_provider_socket and provider_socket_dir_refusal use that result. klar_environment
 * wraps these lookups in lambdas, so each use reads the environment again.
 */
#include "bin/config/family.hpp"

#include <fmt/format.h>

#include "bin/config/socket_paths.hpp"
#include "core/log_targets.hpp"

namespace kelvarn::bin {

std::optional<std::string> resolve_family_seed(const Env& env) {
  // The first variable that is set wins, in this order; later ones are not looked at.
  if (auto seed = env_as_set(env, "FAMILY_SEED")) return seed;
  if (auto seed = env_as_set(env, "KLAR_FAMILY_SEED")) return seed;
  // The deprecated name logs its WARN each time the lookup reaches it.
  if (auto seed = env_as_set(env, "QUORVEX_FAMILY_SEED")) {
    core::logs::env_resolution().warn(
        "QUORVEX_FAMILY_SEED is deprecated \u2014 migrate to FAMILY_SEED or KLAR_FAMILY_SEED");
    return seed;
  }
  return std::nullopt;
}

bool klar_strict_mode(const Env& env) {
  auto value = env_as_set(env, "KLAR_STRICT_MODE");
  if (!value) {
    value = env_as_set(env, "QUORVEX_UDS_REQUIRE_KLAR");
    if (!value) return false;
    core::logs::klar_client().warn(
        "QUORVEX_UDS_REQUIRE_KLAR is deprecated \u2014 migrate to KLAR_STRICT_MODE");
  }
  // Trimmed before the comparison, so " 1\n" turns strict mode on while "true" or "01" leave it
  // off.
  return trim_unicode_white_space(*value) == "1";
}

std::optional<KlarProviderSocket> klar_provider_socket_path(
    const std::optional<std::string>& family_id, const std::optional<std::string>& override_path,
    const std::optional<std::string>& socket_dir, const Env& env) {
  // Without a named family the result is nothing, even when an override path is given.
  const auto family = named_family(family_id);
  if (!family) return std::nullopt;
  if (override_path) return KlarProviderSocket{std::filesystem::path(*override_path), *family};
  // For example, a family "alpha" gives "klar-provider-alpha.sock".
  const std::string file_name = fmt::format("klar-provider-{}.sock", *family);
  std::filesystem::path path;
  if (socket_dir) {
    path = std::filesystem::path(*socket_dir) / file_name;
  } else if (auto dir = default_socket_dir()) {
    path = *dir / file_name;
  } else {
    // The last fallback, the one provider_socket_dir_refusal examines.
    path = temp_dir(env) / "sylvarch" / file_name;
  }
  return KlarProviderSocket{std::move(path), *family};
}

std::optional<KlarProviderSocket> klar_provider_socket_default(const Env& env) {
  return klar_provider_socket_path(env_as_set(env, "SYLVARCH_FAMILY_ID"),
                                   env_as_set(env, "KLAR_PROVIDER_SOCKET"),
                                   env_as_set(env, "SYLVARCH_SOCKET_DIR"), env);
}

std::optional<std::filesystem::path> resolve_klar_provider_socket(const Env& env) {
  // Unlike klar_provider_socket_path, this override is used even when no family is named.
  if (auto path = env_as_set(env, "KLAR_PROVIDER_SOCKET")) return std::filesystem::path(*path);
  if (auto config = klar_provider_socket_default(env)) return std::move(config->provider_socket);
  return std::nullopt;
}

std::expected<void, core::KelvarnError> check_insecure_family(const Env& env) {
  const auto insecure = env_as_set(env, "SYLVARCH_INSECURE");
  // Only "1" or "true" in any ASCII case switch it on; a value such as "yes" leaves it off.
  const bool on = insecure && (*insecure == "1" || ascii_iequals(*insecure, "true"));
  // Passes when the switch is off or no family is named.
  if (!on || !named_family(env_as_set(env, "SYLVARCH_FAMILY_ID"))) return {};
  return std::unexpected(core::KelvarnError::internal(
      "SYLVARCH_INSECURE=1 cannot be used with a non-default FAMILY_ID. Family-scoped sockets "
      "require KLAR authentication. Either unset SYLVARCH_INSECURE or use FAMILY_ID=default for "
      "development."));
}

std::optional<std::string> provider_socket_dir_refusal(const std::filesystem::path& socket,
                                                       const Env& env) {
  // Only the socket that the settings place in the temporary-directory
  // fallback: a socket named outright (the signing provider's always is),
  // or in a directory named outright, is the operator's choice.
  if (env_as_set(env, "KLAR_PROVIDER_SOCKET") || env_as_set(env, "SYLVARCH_SOCKET_DIR") ||
      default_socket_dir()) {
    return std::nullopt;
  }
  const auto derived = klar_provider_socket_default(env);
  // Paths are compared as values, so only the fallback path built from the same settings is
  // judged.
  if (!derived || derived->provider_socket != socket) return std::nullopt;
  return private_dir_refusal(socket.parent_path());
}

core::klar::KlarEnvironment klar_environment(const Env& env) {
  // The lambdas capture env by reference and run their lookups at each call, not when this object
  // is built.
  return core::klar::KlarEnvironment{
      .family_seed = [&env] { return resolve_family_seed(env); },
      .strict_mode = [&env] { return klar_strict_mode(env); },
      .resolve_provider_socket = [&env] { return resolve_klar_provider_socket(env); },
      .unusable_socket_dir = [&env](const std::filesystem::path& socket) {
        return provider_socket_dir_refusal(socket, env);
      },
  };
}

}  // namespace kelvarn::bin
