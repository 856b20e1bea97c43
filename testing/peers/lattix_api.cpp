/*
 * Serves framed JSON-RPC over a Unix socket, where each frame is a 4-byte big-endian length
 * followed by a payload. UnixPeerHost accepts connections and runs Service::serve on each one.
 * serve records every payload and replies with a frame built by reply_payload, which dispatches
 * through answer and tunnel. The mode is atomic and the routes are mutex-guarded, so set_mode and
 * set_route can run while connections are served. Refuse changes the answer; hang, garbage and
 * oversize change what is sent.
 */
#include "testing/peers/lattix_api.hpp"

#include <atomic>
#include <mutex>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "core/crypto/base64.hpp"
#include "core/json/nlohmann.hpp"
#include "core/json/source.hpp"
#include "core/json/writer.hpp"
#include "core/net/socket_stream.hpp"
#include "core/net/stream_io.hpp"
#include "testing/peers/peer_host.hpp"
#include "testing/peers/peer_server.hpp"

namespace kelvarn::testing::peers {

namespace {

using asio::local::stream_protocol;

// Longest request payload taken in; a longer one ends the connection.
constexpr std::size_t kRequestLimit = std::size_t{16} << 20;
// The payload size of the oversize mode's replies: one byte past the
// service's 8 MiB bound.
constexpr std::size_t kOversizePayload = (std::size_t{8} << 20) + 1;

// Big-endian length prefix: a 300-byte payload gets the bytes 00 00 01 2C.
std::string frame(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(payload);
  return out;
}

}  // namespace

std::optional<LattixMode> parse_lattix_mode(std::string_view name) {
  if (name == "normal") return LattixMode::normal;
  if (name == "hang") return LattixMode::hang;
  if (name == "refuse") return LattixMode::refuse;
  if (name == "garbage") return LattixMode::garbage;
  if (name == "oversize") return LattixMode::oversize;
  return std::nullopt;
}

struct LattixApiPeer::Service {
  Service(LattixMode m, TunnelRoutes r) : mode(m), routes(std::move(r)) {}

  std::atomic<LattixMode> mode;
  std::mutex mutex;  // guards routes
  TunnelRoutes routes;

  // method and url must both be strings, and the lookup uses the exact pair. An unmatched pair
  // gives status 404 with an empty body. The body is base64-encoded, and the content-type header
  // is always application/json.
  nlohmann::json tunnel(const nlohmann::json& params) {
    if (!params.is_object() || !params.contains("method") || !params["method"].is_string() ||
        !params.contains("url") || !params["url"].is_string()) {
      return rpc_error(-32602, "Invalid params: method and url are required");
    }
    TunnelReply reply{404, ""};
    {
      std::lock_guard lock(mutex);
      const auto it =
          routes.find({params["method"].get<std::string>(), params["url"].get<std::string>()});
      if (it != routes.end()) reply = it->second;
    }
    nlohmann::json result = nlohmann::json::object();
    result["status"] = reply.status;
    result["headers"] = {{"content-type", "application/json"}};
    result["body"] = core::crypto::base64_encode(reply.body);
    return rpc_result(std::move(result));
  }

  // The reply body ("result" or "error") to one method call.
  nlohmann::json answer(const std::string& method, const nlohmann::json& params) {
    // Refuse applies only to well-formed requests; parse and Invalid Request errors are still
    // returned as usual.
    if (mode == LattixMode::refuse) return rpc_error(-32000, "LattixAPI refused the request");
    // name is passed back as any JSON value, or null when absent.
    const nlohmann::json name =
        params.is_object() && params.contains("name") ? params["name"] : nlohmann::json(nullptr);
    if (method == "vantid.announce") {
      return rpc_result({{"status", "registered"}, {"name", name}});
    }
    if (method == "lifecycle.deregister") {
      return rpc_result({{"status", "deregistered"}, {"name", name}});
    }
    if (method == "http.request") return tunnel(params);
    return rpc_error(-32601, "Method not found");
  }

  std::string reply_payload(std::string_view payload) {
    core::json::ReadError error;
    const auto request = core::json::parse_json(payload, error);
    nlohmann::json body;
    nlohmann::json id = nullptr;
    // Both error cases reply with a null id, since no id could be trusted from the request.
    if (!request) {
      body = rpc_error(-32700, "Parse error");
    } else if (!request->is_object() || !request->contains("method") ||
               !(*request)["method"].is_string()) {
      body = rpc_error(-32600, "Invalid Request");
    } else {
      // A missing id or missing params becomes null.
      id = request->value("id", nlohmann::json(nullptr));
      body = answer((*request)["method"].get<std::string>(),
                    request->value("params", nlohmann::json(nullptr)));
    }
    body["id"] = std::move(id);
    body["jsonrpc"] = "2.0";
    std::string text = core::json::dump(body);
    // Garbage replaces the whole reply text. Oversize resizes it to exactly kOversizePayload
    // bytes, padding the JSON with trailing spaces.
    if (mode == LattixMode::garbage) text = "this is not json";
    if (mode == LattixMode::oversize) text.resize(kOversizePayload, ' ');
    return text;
  }

  asio::awaitable<void> serve(stream_protocol::socket socket, UnixPeerHost& host) {
    core::SocketStream<stream_protocol::socket> stream(std::move(socket));
    core::BufferedReader reader(stream);
    for (;;) {
      std::string prefix;
      // read_exact returning false on end of stream or error ends the connection.
      if (!co_await reader.read_exact(prefix, 4)) break;
      std::size_t length = 0;
      // Decodes the big-endian prefix: 00 00 01 2C gives 300.
      for (const char c : prefix) length = (length << 8) | static_cast<unsigned char>(c);
      // A length over 16 MiB closes the connection without reading the payload.
      if (length > kRequestLimit) break;
      std::string payload;
      if (!co_await reader.read_exact(payload, length)) break;
      // Recording happens before the mode check, so hang mode still records every payload.
      host.record(payload);
      // Hang sends nothing but keeps reading and recording later frames on the same connection.
      if (mode == LattixMode::hang) continue;
      if (!co_await stream.write_all(frame(reply_payload(payload)))) break;
    }
    stream.close();
  }
};

// The connection handler captures the Service by raw pointer, and UnixPeerHost invokes it for each
// accepted socket.
LattixApiPeer::LattixApiPeer(std::filesystem::path socket_path, LattixMode mode,
                             TunnelRoutes routes)
    : path_(std::move(socket_path)),
      service_(std::make_unique<Service>(mode, std::move(routes))),
      host_(std::make_unique<UnixPeerHost>(
          path_, [service = service_.get()](stream_protocol::socket socket, UnixPeerHost& host) {
            return service->serve(std::move(socket), host);
          })) {}

LattixApiPeer::~LattixApiPeer() = default;

void LattixApiPeer::set_mode(LattixMode mode) {
  service_->mode = mode;
}

void LattixApiPeer::stop() {
  host_->stop();
}

// An existing route for the same method and url is overwritten. The change applies to tunnel calls
// made after it.
void LattixApiPeer::set_route(std::string method, std::string url, TunnelReply reply) {
  std::lock_guard lock(service_->mutex);
  service_->routes[{std::move(method), std::move(url)}] = std::move(reply);
}

std::vector<std::string> LattixApiPeer::requests() const {
  return host_->messages();
}

std::size_t LattixApiPeer::connections() const {
  return host_->connections();
}

}  // namespace kelvarn::testing::peers
