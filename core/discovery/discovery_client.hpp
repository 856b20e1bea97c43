#pragma once
// The client of the family's discovery service: a health probe while
// connecting, the capability advertisement at start-up, the heartbeat and
// the deregistration. Requests go through an HttpJsonTransport: the tunnel
// through the orchestrator's LattixAPI when its socket resolves, else direct
// HTTP. Copies share the endpoint and the transport and may be used from
// several tasks at once.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "core/error.hpp"
#include "core/json/nlohmann.hpp"
#include "core/transport/http_transport.hpp"

namespace kelvarn::core {

// What the service offers the family, as it advertises it (and as infant
// discovery counts it).
inline constexpr std::array<std::string_view, 7> kSelfCapabilities{
    "permanent-ledger", "waypoint-anchoring", "certificate-authority",
    "proof-generation", "temporal-tracking",  "public-anchoring",
    "bond-ledger"};

// One front end as the advertisement names it.
struct AdvertisedEndpoint {
  std::string url;         // the advertised URL, whole
  std::uint16_t port = 0;  // the resolved port, sent when the URL names none
};

// The port out of an advertised URL: after the first "://", before the first
// "/", after the last ":"; decimal with an optional leading "+", at most
// 65535. None when it does not parse.
std::optional<std::uint16_t> port_from_url(std::string_view url);

// The advertisement's body, keys sorted; each port is the one out of the
// URL, else the endpoint's own.
nlohmann::json capability_advertisement(const AdvertisedEndpoint& binrpc,
                                        const AdvertisedEndpoint& jsonrpc);

class DiscoveryClient {
 public:
  // Every request is bounded by one deadline over the whole exchange.
  static constexpr std::chrono::milliseconds kRequestLimit{10'000};

  // A client over `transport`, without probing.
  DiscoveryClient(std::string endpoint, std::shared_ptr<HttpJsonTransport> transport);

  // Chooses the transport (the LattixAPI tunnel at `lattix_socket` when one
  // is given, else direct HTTP run on `blocking`, after the DEBUG fallback
  // line), then probes "{endpoint}/health". Any response counts as reachable;
  // a transport error is CapabilityUnavailable "Service registry unavailable
  // at {endpoint}: {error}".
  static asio::awaitable<Result<DiscoveryClient>> connect(
      std::string endpoint, std::optional<std::filesystem::path> lattix_socket,
      asio::thread_pool& blocking);
  // The probe over a given transport.
  static asio::awaitable<Result<DiscoveryClient>> connect_with(
      std::string endpoint, std::shared_ptr<HttpJsonTransport> transport);

  // POST "{endpoint}/register". Ipc HttpStatus "Advertisement failed with
  // status: {n}" outside 200..299; Ipc Connect "Advertisement failed: {e}".
  asio::awaitable<Result<void>> advertise(const AdvertisedEndpoint& binrpc,
                                          const AdvertisedEndpoint& jsonrpc) const;
  // POST {"name":"kelvarn"} to "{endpoint}/heartbeat" ("Heartbeat failed...").
  asio::awaitable<Result<void>> heartbeat() const;
  // POST {"name":"kelvarn"} to "{endpoint}/deregister" ("Deregister
  // failed..."), bounded by `limit` instead of kRequestLimit.
  asio::awaitable<Result<void>> deregister(
      std::chrono::milliseconds limit = kRequestLimit) const;

  const std::string& endpoint() const { return *endpoint_; }
  const HttpJsonTransport& transport() const { return *transport_; }

 private:
  // POST `body` to "{endpoint}{path}" within `limit`; `what` names the
  // request in the errors.
  asio::awaitable<Result<void>> post(std::string_view path, nlohmann::json body,
                                     std::string_view what, std::chrono::milliseconds limit) const;

  std::shared_ptr<const std::string> endpoint_;
  std::shared_ptr<HttpJsonTransport> transport_;
};

}  // namespace kelvarn::core
