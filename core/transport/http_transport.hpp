#pragma once
// HTTP with JSON bodies, as the discovery-service client uses it: an
// interface of three requests, each yielding the response's status and body.
// HttpTransport sends them directly; the LattixAPI transport tunnels them
// through the orchestrator.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json/nlohmann.hpp"

namespace kelvarn::core {

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Shared between tasks (behind a shared_ptr) and used concurrently.
class HttpJsonTransport {
 public:
  virtual ~HttpJsonTransport() = default;

  virtual asio::awaitable<Result<HttpResponse>> get(std::string url) = 0;
  // GET with the pairs appended to the URL's query, in order.
  virtual asio::awaitable<Result<HttpResponse>> get_with_query(std::string url,
                                                               QueryPairs query) = 0;
  // POST with the value as compact JSON ("Content-Type: application/json").
  virtual asio::awaitable<Result<HttpResponse>> post_json(std::string url,
                                                          nlohmann::json body) = 0;

  // The transport's debug form.
  virtual std::string debug_string() const = 0;
};

}  // namespace kelvarn::core
