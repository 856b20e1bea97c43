#pragma once
// Family settings: the family seed, the KLAR strict-mode switch, the
// security-provider socket, and the refusal of the orchestrator's insecure
// switch together with a family id. Every call reads the environment afresh.
//
// The family seed is a secret: nothing here writes it to a log line or an
// error text.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "bin/config/settings.hpp"
#include "core/error.hpp"
#include "core/klar/environment.hpp"

namespace kelvarn::bin {

// FAMILY_SEED, then KLAR_FAMILY_SEED, then the deprecated QUORVEX_FAMILY_SEED
// (which logs a WARN under kelvarn_core::constants::env_resolution on every
// call that falls through to it). The first set value, unchanged.
std::optional<std::string> resolve_family_seed(const Env& env);

// KLAR_STRICT_MODE, else the deprecated QUORVEX_UDS_REQUIRE_KLAR (WARN under
// kelvarn_core::klar_client on every call that falls through to it). Only the
// first set variable is judged: on when its value, without Unicode white
// space at either end, is exactly "1".
bool klar_strict_mode(const Env& env);

// Where the security provider listens, for a named family.
using KlarProviderSocket = core::klar::KlarProviderConfig;

// Nothing without a named family (even with an override). Else the override
// when given (even empty); else "klar-provider-{family}.sock" in the socket
// directory when it is given and not empty (a given empty directory gives
// the bare file name), else in default_socket_dir(), else in
// temp_dir(env)/"sylvarch".
std::optional<KlarProviderSocket> klar_provider_socket_path(
    const std::optional<std::string>& family_id, const std::optional<std::string>& override_path,
    const std::optional<std::string>& socket_dir, const Env& env);

// SYLVARCH_FAMILY_ID, KLAR_PROVIDER_SOCKET, SYLVARCH_SOCKET_DIR.
std::optional<KlarProviderSocket> klar_provider_socket_default(const Env& env);

// Why the provider socket `socket` must not be reached, or none: the security
// provider's socket that klar_provider_socket_default places in the
// temporary-directory fallback ({TMPDIR}/sylvarch, used when no socket or
// socket directory is named and no per-user directory exists) only while
// that directory passes private_dir_refusal.
std::optional<std::string> provider_socket_dir_refusal(const std::filesystem::path& socket,
                                                       const Env& env);

// KLAR_PROVIDER_SOCKET when set (whatever it holds), else the path of
// klar_provider_socket_default.
std::optional<std::filesystem::path> resolve_klar_provider_socket(const Env& env);

// Fails (kind Internal) when SYLVARCH_INSECURE is exactly "1" or four
// characters equal to "true" ignoring ASCII case, and SYLVARCH_FAMILY_ID names
// a family. The start-up ends the process with it.
std::expected<void, core::KelvarnError> check_insecure_family(const Env& env);

// The secure channel's view of `env` (which must outlive it): the family
// seed, the strict-mode switch and the provider socket, each read at every
// use.
core::klar::KlarEnvironment klar_environment(const Env& env);

}  // namespace kelvarn::bin
