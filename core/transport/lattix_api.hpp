#pragma once
// The orchestrator's LattixAPI as an HTTP transport: every request becomes
// one "http.request" JSON-RPC call in length-prefixed frames, on a fresh
// connection to the orchestrator's Unix socket, and its result (the status
// and the body in Base64) becomes the response.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json/nlohmann.hpp"
#include "core/transport/framed_client.hpp"
#include "core/transport/http_transport.hpp"

namespace kelvarn::core {

class LattixApiTransport final : public HttpJsonTransport {
 public:
  // `limit` bounds each call: connecting, writing and reading together.
  explicit LattixApiTransport(std::filesystem::path socket_path,
                              std::chrono::milliseconds limit = kFramedCallTimeout);

  asio::awaitable<Result<HttpResponse>> get(std::string url) override;
  asio::awaitable<Result<HttpResponse>> get_with_query(std::string url, QueryPairs query) override;
  asio::awaitable<Result<HttpResponse>> post_json(std::string url, nlohmann::json body) override;

  // LattixApiTransport { socket_path: "<path>", request_id: <next id> }
  std::string debug_string() const override;

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  friend asio::awaitable<Result<nlohmann::json>> lattix_call(LattixApiTransport& transport,
                                                             std::string method,
                                                             nlohmann::json params);

  std::filesystem::path socket_path_;
  std::chrono::milliseconds limit_;
  // The next JSON-RPC id; taken only by calls that have connected.
  std::atomic<std::uint64_t> request_id_{1};
};

// One call on a new connection to the transport's socket, with the label
// "LattixAPI": the connect's Ipc Connect error, json_rpc_call's errors, or the
// Read error "LattixAPI {method}: read timeout ({limit})" once the
// transport's limit has passed. The connection is closed whatever the outcome.
asio::awaitable<Result<nlohmann::json>> lattix_call(LattixApiTransport& transport,
                                                    std::string method, nlohmann::json params);

// An "http.request" result as a response: "status" must be a non-negative
// integer (65536 and above read as 500), "body" when it is a string is
// standard padded Base64, otherwise the body is empty. Ipc InvalidJson
// errors: "Missing 'status' in HTTP response", "base64 decode failed: {}".
Result<HttpResponse> decode_http_response(const nlohmann::json& result);

}  // namespace kelvarn::core
