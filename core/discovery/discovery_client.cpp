/*
 * Implements the discovery client. connect picks a transport and probes the registry's /health;
 * advertise, heartbeat and deregister each POST a JSON body through the private post helper. Every
 * request goes through bounded, which turns an expired deadline into an Ipc Read error. The POSTs
 * then go through accepted, which maps transport errors to Ipc Connect and statuses outside
 * 200..299 to Ipc HttpStatus. capability_advertisement builds the register body, taking each port
 * from its URL through port_from_url when that parses.
 */
#include "core/discovery/discovery_client.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/log_targets.hpp"
#include "core/runtime/deadline.hpp"
#include "core/transport/http_client.hpp"
#include "core/transport/lattix_api.hpp"
#include "core/version.hpp"

namespace kelvarn::core {

namespace {

constexpr std::string_view kServiceName = "kelvarn";

// The body of the heartbeat and the deregistration.
nlohmann::json name_only() {
  return nlohmann::json{{"name", kServiceName}};
}

// `op`, or the Read error of a request that outlived `limit`.
asio::awaitable<Result<HttpResponse>> bounded(asio::awaitable<Result<HttpResponse>> op,
                                              std::string_view method, const std::string& url,
                                              std::chrono::milliseconds limit) {
  // When the deadline passes before op finishes, outcome tests false. Otherwise *outcome holds
  // op's own result, success or error, unchanged. A timeout is therefore reported in the Read
  // phase whatever stage the request had reached.
  auto outcome = co_await before_deadline(std::chrono::steady_clock::now() + limit, std::move(op));
  if (!outcome) {
    co_return std::unexpected(KelvarnError::ipc(
        IpcPhase::read(),
        fmt::format("{} {}: timed out after {}", method, url, format_limit(limit))));
  }
  co_return std::move(*outcome);
}

// A POST answered with a status from 200 to 299 is accepted; `what` names the
// request in the errors ("Advertisement", "Heartbeat", "Deregister").
Result<void> accepted(const Result<HttpResponse>& response, std::string_view what) {
  // Any exchange error, including bounded's Read timeout, is rewrapped in the Connect phase, with
  // the original text kept after "failed: ".
  if (!response) {
    return std::unexpected(KelvarnError::ipc(
        IpcPhase::connect(), fmt::format("{} failed: {}", what, response.error().to_string())));
  }
  // Redirects count as failures: 204 is accepted, while 301 or 404 yields an HttpStatus error
  // carrying that code.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(
        KelvarnError::ipc(IpcPhase::http_status(response->status),
                          fmt::format("{} failed with status: {}", what, response->status)));
  }
  return {};
}

nlohmann::json advertised(const AdvertisedEndpoint& endpoint, std::string_view protocol,
                          nlohmann::json health_check) {
  return nlohmann::json{{"address", endpoint.url},
                        {"health_check", std::move(health_check)},
                        {"port", port_from_url(endpoint.url).value_or(endpoint.port)},
                        {"protocol", protocol}};
}

}  // namespace

std::optional<std::uint16_t> port_from_url(std::string_view url) {
  std::string_view authority = url;
  if (const auto scheme = authority.find("://"); scheme != std::string_view::npos) {
    authority.remove_prefix(scheme + 3);
    if (const auto second = authority.find("://"); second != std::string_view::npos) {
      authority = authority.substr(0, second);
    }
  }
  authority = authority.substr(0, authority.find('/'));
  std::string_view digits = authority;
  // The last colon is used, so [::1]:8080 yields 8080. Without a colon the whole authority must be
  // digits, so "host" fails.
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    digits = authority.substr(colon + 1);
  }
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so value stays below 655360 and cannot wrap. 65536 fails, while
    // 0080 gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// binrpc is listed first with a null health_check; only jsonrpc names "/health".
nlohmann::json capability_advertisement(const AdvertisedEndpoint& binrpc,
                                        const AdvertisedEndpoint& jsonrpc) {
  // nlohmann::json keeps object keys sorted, so the body is written in key order.
  return nlohmann::json{
      {"name", kServiceName},
      {"primary_role", "permanent-ledger"},
      {"capabilities", kSelfCapabilities},
      {"endpoints", nlohmann::json::array({advertised(binrpc, "binrpc", nullptr),
                                           advertised(jsonrpc, "jsonrpc", "/health")})},
      {"metadata",
       {{"version", kServiceVersion},
        {"language", "C++"},
        {"rpc_style", "asio coroutines, JSON-RPC 2.0 + binary RPC"},
        {"storage_backend", "in-memory"},
        {"zero_copy", "true"},
        {"unsafe_code", "false"}}},
  };
}

DiscoveryClient::DiscoveryClient(std::string endpoint, std::shared_ptr<HttpJsonTransport> transport)
    : endpoint_(std::make_shared<const std::string>(std::move(endpoint))),
      transport_(std::move(transport)) {}

asio::awaitable<Result<DiscoveryClient>> DiscoveryClient::connect(
    std::string endpoint, std::optional<std::filesystem::path> lattix_socket,
    asio::thread_pool& blocking) {
  std::shared_ptr<HttpJsonTransport> transport;
  if (lattix_socket) {
    // Once the socket path resolves there is no fallback: a probe that fails
    // through the tunnel fails the connection.
    transport = std::make_shared<LattixApiTransport>(std::move(*lattix_socket));
  } else {
    // Built only for the DEBUG line; the function goes on with direct HTTP and never returns this
    // error.
    const auto missing = KelvarnError::ipc(
        IpcPhase::connect(),
        "LattixAPI socket not found: set SYLVARCH_LATTIX_API_SOCKET or XDG_RUNTIME_DIR with a "
        "valid family_id");
    logs::discovery_client().debug("Spirex Atomic transport unavailable, falling back: {}",
                                   missing.to_string());
    transport = std::make_shared<HttpTransport>(blocking);
  }
  co_return co_await connect_with(std::move(endpoint), std::move(transport));
}

asio::awaitable<Result<DiscoveryClient>> DiscoveryClient::connect_with(
    std::string endpoint, std::shared_ptr<HttpJsonTransport> transport) {
  // Built before probing, so the probe runs over the very transport the returned client keeps.
  DiscoveryClient client(std::move(endpoint), std::move(transport));
  const std::string url = client.endpoint() + "/health";
  // Any response means reachable; its status and body do not matter.
  const auto probe = co_await bounded(client.transport_->get(url), "GET", url, kRequestLimit);
  if (!probe) {
    // A probe timeout from bounded also lands here, as CapabilityUnavailable wrapping the Read
    // error.
    co_return std::unexpected(KelvarnError::capability_unavailable(fmt::format(
        "Service registry unavailable at {}: {}", client.endpoint(), probe.error().to_string())));
  }
  co_return client;
}

asio::awaitable<Result<void>> DiscoveryClient::post(std::string_view path, nlohmann::json body,
                                                    std::string_view what,
                                                    std::chrono::milliseconds limit) const {
  // Members are read before the first suspension, and this local copy owns the transport from then
  // on, so nothing after the await reads through this.
  const auto transport = transport_;
  const std::string url = *endpoint_ + std::string(path);
  co_return accepted(
      co_await bounded(transport->post_json(url, std::move(body)), "POST", url, limit), what);
}

asio::awaitable<Result<void>> DiscoveryClient::advertise(const AdvertisedEndpoint& binrpc,
                                                         const AdvertisedEndpoint& jsonrpc) const {
  co_return co_await post("/register", capability_advertisement(binrpc, jsonrpc), "Advertisement",
                          kRequestLimit);
}

asio::awaitable<Result<void>> DiscoveryClient::heartbeat() const {
  co_return co_await post("/heartbeat", name_only(), "Heartbeat", kRequestLimit);
}

asio::awaitable<Result<void>> DiscoveryClient::deregister(std::chrono::milliseconds limit) const {
  co_return co_await post("/deregister", name_only(), "Deregister", limit);
}

}  // namespace kelvarn::core
