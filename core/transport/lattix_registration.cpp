#include "core/transport/lattix_registration.hpp"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/descriptors/registration_payload.hpp"
#include "core/log.hpp"
#include "core/net/stream_io.hpp"
#include "core/text/utf8.hpp"
#include "core/transport/connect.hpp"
#include "core/transport/transport_endpoint.hpp"

namespace kelvarn::core {

namespace {

constexpr std::string_view kAnnounceLabel = "LattixAPI registration";
constexpr std::string_view kDeregisterLabel = "LattixAPI deregistration";
constexpr std::uint64_t kAnnounceId = 1;
constexpr std::uint64_t kDeregisterId = 2;

spdlog::logger& lattix_log() {
  return log_target("kelvarn_core::lattix_api");
}

// Whether anything exists at `path`, following links; its kind is not
// examined.
bool anything_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Connects to the socket and makes one call on the new connection, setting
// `connected` once connected. A connect failure is returned as the connect
// reports it.
asio::awaitable<Result<nlohmann::json>> connect_and_call(std::filesystem::path socket,
                                                         std::string method, nlohmann::json params,
                                                         std::uint64_t id, std::string_view label,
                                                         bool& connected) {
  const TransportEndpoint endpoint{TransportEndpoint::Uds{utf8_lossy(socket.native())}};
  auto stream = co_await connect_endpoint(endpoint);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  connected = true;
  co_return co_await json_rpc_call(**stream, method, params, id, label);
}

}  // namespace

asio::awaitable<LattixAnnouncement> announce_to_lattix(
    const std::optional<std::filesystem::path>& lattix_socket,
    const std::filesystem::path& own_socket, std::chrono::milliseconds limit) {
  using Outcome = LattixAnnouncement::Outcome;
  if (!lattix_socket) {
    lattix_log().debug("LattixAPI socket not resolvable (XDG_RUNTIME_DIR unset)");
    co_return LattixAnnouncement{Outcome::NotAvailable, std::nullopt};
  }
  if (!anything_at(*lattix_socket)) {
    lattix_log().debug("LattixAPI socket not found at {}, running standalone",
                       lattix_socket->string());
    co_return LattixAnnouncement{Outcome::NotAvailable, std::nullopt};
  }
  constexpr std::string_view method = "vantid.announce";
  bool connected = false;
  auto call =
      connect_and_call(*lattix_socket, std::string(method), build_registration_payload(own_socket),
                       kAnnounceId, kAnnounceLabel, connected);
  auto result = co_await bounded_call(std::move(call), limit, kAnnounceLabel, method);
  if (!result) co_return LattixAnnouncement{Outcome::Failed, std::move(result.error())};
  co_return LattixAnnouncement{Outcome::Registered, std::nullopt};
}

asio::awaitable<void> deregister_from_lattix(
    const std::optional<std::filesystem::path>& lattix_socket, std::chrono::milliseconds limit) {
  if (!lattix_socket) {
    lattix_log().debug("LattixAPI socket not resolvable, skipping deregister");
    co_return;
  }
  if (!anything_at(*lattix_socket)) {
    lattix_log().debug("LattixAPI socket not found, skipping deregister");
    co_return;
  }
  constexpr std::string_view method = "lifecycle.deregister";
  // The connect and the call share the one limit; a failure at connect and
  // one in the exchange are logged apart.
  bool connected = false;
  auto call =
      connect_and_call(*lattix_socket, std::string(method), nlohmann::json{{"name", "kelvarn"}},
                       kDeregisterId, kDeregisterLabel, connected);
  auto result = co_await bounded_call(std::move(call), limit, kDeregisterLabel, method);
  if (result) co_return;
  if (!connected) {
    lattix_log().debug("LattixAPI deregister connection failed: {}", result.error().to_string());
  } else {
    lattix_log().debug("LattixAPI deregister returned error: {}", result.error().to_string());
  }
}

}  // namespace kelvarn::core
