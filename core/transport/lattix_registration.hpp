#pragma once
// The service's announcement to the orchestrator's LattixAPI at start-up
// ("vantid.announce") and its withdrawal at shutdown ("lifecycle.deregister"),
// each one framed JSON-RPC call on a connection of its own. Both are
// optional: without an orchestrator socket the service runs on alone.

#include <chrono>
#include <filesystem>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/transport/framed_client.hpp"

namespace kelvarn::core {

struct LattixAnnouncement {
  enum class Outcome : std::uint8_t { Registered, NotAvailable, Failed };
  Outcome outcome = Outcome::NotAvailable;
  std::optional<KelvarnError> error;  // when Failed
};

// Sends "vantid.announce" (id 1) with the registration payload naming
// `own_socket` to `lattix_socket`, when that resolved and exists. The whole
// exchange is bounded by `limit`. Logs why it was not available (DEBUG,
// target kelvarn_core::lattix_api); the caller logs the outcome.
asio::awaitable<LattixAnnouncement> announce_to_lattix(
    const std::optional<std::filesystem::path>& lattix_socket,
    const std::filesystem::path& own_socket, std::chrono::milliseconds limit = kFramedCallTimeout);

// Sends "lifecycle.deregister" (id 2) with {"name":"kelvarn"} to
// `lattix_socket`, when that resolved and exists, bounded by `limit`. Every
// outcome is logged at DEBUG (target kelvarn_core::lattix_api); nothing fails.
asio::awaitable<void> deregister_from_lattix(
    const std::optional<std::filesystem::path>& lattix_socket,
    std::chrono::milliseconds limit = kFramedCallTimeout);

}  // namespace kelvarn::core
