#pragma once
// The service's own JSON-RPC Unix-socket path and the orchestrator's LattixAPI
// socket path, from the family's directory convention: a per-user runtime
// directory, the "sylvarch" subdirectory, and a file name from the service
// name and the family id. Nothing here fails or logs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bin/config/server_options.hpp"
#include "bin/config/settings.hpp"
#include "core/transport/transport_endpoint.hpp"

namespace kelvarn::bin {

// KELVARN_SOCKET, SYLVARCH_FAMILY_ID, XDG_RUNTIME_DIR.
std::filesystem::path resolve_socket_path(const Env& env);

// The override unchanged when set; else "kelvarn.sock" (or "kelvarn-{family}.sock"
// for a named family) in the runtime directory's "sylvarch", else in
// default_socket_dir(), else in temp_dir(env)/"sylvarch".
std::filesystem::path socket_path_from_parts(const std::optional<std::string>& override_path,
                                             const std::optional<std::string>& family_id,
                                             const std::optional<std::string>& runtime_dir,
                                             const Env& env);

// "/run/user/{uid}/sylvarch" when "/run/user/{uid}" exists (links followed);
// the "sylvarch" directory itself is neither checked nor created.
std::optional<std::filesystem::path> default_socket_dir();
// The same for a given user id text.
std::optional<std::filesystem::path> socket_dir_for_uid(const std::optional<std::string>& uid);

// The real user id as text, from the first "Uid:" line of /proc/self/status;
// computed once per process, also when it yields nothing.
std::optional<std::string> current_uid();
// The second white-space separated piece of the first line starting "Uid:".
std::optional<std::string> uid_from_status(std::string_view status);

// TMPDIR when present (whatever it holds, even empty or not UTF-8), else "/tmp".
std::filesystem::path temp_dir(const Env& env);

// Why `dir` may not hold the service's sockets, or none: it must be a real
// directory (not a link) owned by the service's user, without group or
// other write permission. A directory that cannot be inspected is refused
// too ("cannot inspect it: …").
std::optional<std::string> private_dir_refusal(const std::filesystem::path& dir);

// SYLVARCH_LATTIX_API_SOCKET, XDG_RUNTIME_DIR, SYLVARCH_FAMILY_ID.
std::optional<std::filesystem::path> resolve_lattix_socket(const Env& env);

// The override unchanged when set; else, with a runtime directory,
// "{runtime}/sylvarch/lattix-api-{family}.sock" by plain concatenation, the
// family id as given (even empty) or "default" when unset; else nothing.
std::optional<std::filesystem::path> lattix_socket_path(
    const std::optional<std::string>& override_path, const std::optional<std::string>& runtime_dir,
    const std::optional<std::string>& family_id);

// The path the JSON-RPC Unix-socket server binds: a `uds` endpoint's path,
// else the `--socket` option, else resolve_socket_path.
std::filesystem::path listener_socket_path(const ServerOptions& options,
                                           const std::optional<core::TransportEndpoint>& endpoint,
                                           const Env& env);

}  // namespace kelvarn::bin
