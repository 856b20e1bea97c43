/*
 * Announces the service to the orchestrator at start-up and withdraws it at shutdown. Each is one
 * call_framed_peer call with a fixed id and its own label. Both first check that the socket path
 * was resolved and that something exists there. Otherwise they log at DEBUG and return early, so
 * an absent orchestrator costs no connect attempt. The announcement reports an outcome to its
 * caller, while the withdrawal only logs.
 */
#include "core/transport/lattix_registration.hpp"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/descriptors/registration_payload.hpp"
#include "core/log_targets.hpp"

namespace kelvarn::core {

namespace {

constexpr std::string_view kAnnounceLabel = "LattixAPI registration";
constexpr std::string_view kDeregisterLabel = "LattixAPI deregistration";
// The ids are fixed because each call runs on a connection of its own, so no counter is needed.
constexpr std::uint64_t kAnnounceId = 1;
constexpr std::uint64_t kDeregisterId = 2;

// Whether anything exists at `path`, following links; its kind is not
// examined.
bool anything_at(const std::filesystem::path& path) {
  struct stat st {};
  // Any kind of file passes this check. A plain file then fails at connect, which the tests report
  // as Failed rather than NotAvailable.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

asio::awaitable<LattixAnnouncement> announce_to_lattix(
    const std::optional<std::filesystem::path>& lattix_socket,
    const std::filesystem::path& own_socket, std::chrono::milliseconds limit) {
  using Outcome = LattixAnnouncement::Outcome;
  if (!lattix_socket) {
    logs::lattix_api().debug("LattixAPI socket not resolvable (XDG_RUNTIME_DIR unset)");
    co_return LattixAnnouncement{Outcome::NotAvailable, std::nullopt};
  }
  if (!anything_at(*lattix_socket)) {
    logs::lattix_api().debug("LattixAPI socket not found at {}, running standalone",
                             lattix_socket->string());
    co_return LattixAnnouncement{Outcome::NotAvailable, std::nullopt};
  }
  auto call = call_framed_peer(
      *lattix_socket, "vantid.announce", build_registration_payload(own_socket),
      [] { return kAnnounceId; }, kAnnounceLabel, limit);
  auto result = co_await std::move(call);
  // The error is kept in the outcome so that the caller can log it.
  if (!result) co_return LattixAnnouncement{Outcome::Failed, std::move(result.error())};
  co_return LattixAnnouncement{Outcome::Registered, std::nullopt};
}

asio::awaitable<void> deregister_from_lattix(
    const std::optional<std::filesystem::path>& lattix_socket, std::chrono::milliseconds limit) {
  if (!lattix_socket) {
    logs::lattix_api().debug("LattixAPI socket not resolvable, skipping deregister");
    co_return;
  }
  if (!anything_at(*lattix_socket)) {
    logs::lattix_api().debug("LattixAPI socket not found, skipping deregister");
    co_return;
  }
  // The connect and the call share the one limit; a failure at connect and
  // one in the exchange are logged apart.
  bool connected = false;
  auto call = call_framed_peer(
      *lattix_socket, "lifecycle.deregister", nlohmann::json{{"name", "kelvarn"}},
      [] { return kDeregisterId; }, kDeregisterLabel, limit, &connected);
  auto result = co_await std::move(call);
  // Success is not logged.
  if (result) co_return;
  if (!connected) {
    logs::lattix_api().debug("LattixAPI deregister connection failed: {}",
                             result.error().to_string());
  } else {
    logs::lattix_api().debug("LattixAPI deregister returned error: {}", result.error().to_string());
  }
}

}  // namespace kelvarn::core
