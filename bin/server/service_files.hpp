#pragma once
// The files the service leaves beside its JSON-RPC Unix socket for the other
// programs of the family: the pid file and the "ledger" and "permanence"
// socket links. All best effort: failures are WARN lines, and only what was
// created is removed again at shutdown.

#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "bin/config/server_options.hpp"
#include "bin/config/settings.hpp"
#include "core/transport/transport_endpoint.hpp"

namespace kelvarn::bin {

// What was created, for the clean-up.
struct ServiceFiles {
  std::optional<std::string> pid_file;
  std::optional<std::string> domain_link;
  std::optional<std::string> legacy_link;
};

// Writes the pid file, then the domain link, then the legacy link, each as
// one job on the blocking pool. The family comes from SYLVARCH_FAMILY_ID.
// `unusable_dir`, when set, is why the socket directory must not be used: each
// step then fails with that reason.
asio::awaitable<ServiceFiles> create_service_files(asio::thread_pool& pool,
                                                   const std::string& socket_path, const Env& env,
                                                   const std::optional<std::string>& unusable_dir);

// Removes the recorded domain link, legacy link and pid file, ignoring errors.
asio::awaitable<void> remove_service_files(asio::thread_pool& pool, const ServiceFiles& files);

// The directory that holds the socket when the path falls back to the
// temporary directory (no transport endpoint, option, KELVARN_SOCKET,
// XDG_RUNTIME_DIR or /run/user directory gives it); nothing otherwise.
std::optional<std::filesystem::path> temp_fallback_socket_dir(
    const ServerOptions& options, const std::optional<core::TransportEndpoint>& endpoint,
    const Env& env);

// Makes the fallback directory ready for private use: created with mode 0700
// when missing; an existing one must be a real directory (not a link) owned
// by this user and writable by nobody else. The reason when it is not.
std::optional<std::string> prepare_private_dir(const std::filesystem::path& dir);

}  // namespace kelvarn::bin
