#pragma once
// HTTP with JSON bodies sent directly: a blocking HTTP/1.1 client (libcurl)
// run on the blocking pool. Plain HTTP only; a status of 400 or higher is an
// error; response bodies are held to 1 MiB. A call that is cancelled (a
// deadline, a stop) ends at once with a Connect error "... cancelled", and its
// transfer stops within about a second.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <asio/thread_pool.hpp>

#include "core/transport/http_transport.hpp"

namespace kelvarn::core {

// `url` with the pairs added to its query in order, each encoded as
// application/x-www-form-urlencoded; a fragment stays at the end. A URL that
// cannot be parsed is returned unchanged, so that the request fails on it.
std::string append_query(std::string_view url, const QueryPairs& query);

class HttpTransport final : public HttpJsonTransport {
 public:
  static constexpr std::chrono::seconds kConnectTimeout{5};
  static constexpr std::chrono::seconds kReadTimeout{30};
  static constexpr std::size_t kBodyLimit = std::size_t{1} << 20;

  // `read_timeout`: how long the connection may stay silent while the
  // response head and body arrive (whole seconds, at least one).
  explicit HttpTransport(asio::thread_pool& blocking,
                         std::chrono::seconds read_timeout = kReadTimeout);

  asio::awaitable<Result<HttpResponse>> get(std::string url) override;
  asio::awaitable<Result<HttpResponse>> get_with_query(std::string url, QueryPairs query) override;
  asio::awaitable<Result<HttpResponse>> post_json(std::string url, nlohmann::json body) override;
  std::string debug_string() const override;

  // The client's settings and its idle connections, shared by copies of the
  // handle and by jobs still running after their caller has gone.
  class Agent;

 private:
  asio::awaitable<Result<HttpResponse>> send(std::string method, std::string url,
                                             std::string target, std::string body);

  asio::thread_pool& blocking_;
  std::shared_ptr<Agent> agent_;
};

}  // namespace kelvarn::core
