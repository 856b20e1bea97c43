#pragma once
// The discovery service stand-in: a small HTTP/1.1 server on TCP, run by a
// thread and an event loop of its own, that answers the registry's routes
// and records every request it reads. One request per connection.
//
// Routes: GET /health 200 {"status":"ok"}; POST /register 200
// {"status":"registered","name":...}; POST /heartbeat and POST /deregister
// 204; GET /redirect/N answers 302 towards /redirect/N-1, and /redirect/0
// towards /health, and /redirect/https to https on the same host and port;
// a POST body that is not a JSON object with a string
// "name" is 400; other paths 404, other methods 405.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvarn::testing::peers {

enum class DiscoveryMode : std::uint8_t {
  normal,
  hang,            // reads the request, never answers
  refuse,          // /health 404, every other route 503, with a JSON error body
  garbage,         // 200 with a body that is not JSON
  oversize,        // 200 with a body one byte over 1 MiB
  stall_body,      // sends the head and half of the body, then nothing more
  hang_heartbeat,  // answers like normal, except /heartbeat, which it never answers
};

// "normal", "hang", "refuse", "garbage", "oversize", "stall-body",
// "hang-heartbeat".
std::optional<DiscoveryMode> parse_discovery_mode(std::string_view name);

struct HttpRequestRecord {
  std::string method;
  std::string target;                          // path and query, as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Listens on `host`:`port` (port 0: any free port) from construction and
// serves until stop(). Throws when it cannot listen.
class DiscoveryService {
 public:
  explicit DiscoveryService(DiscoveryMode mode = DiscoveryMode::normal,
                            const std::string& host = "127.0.0.1", std::uint16_t port = 0);
  ~DiscoveryService();
  DiscoveryService(const DiscoveryService&) = delete;
  DiscoveryService& operator=(const DiscoveryService&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" (the host as given).
  std::string base_url() const;
  // Every request read so far, in order of arrival.
  std::vector<HttpRequestRecord> requests() const;
  std::size_t connections() const;
  // How requests read from now on are answered.
  void set_mode(DiscoveryMode mode);
  // Stops serving and closes every connection.
  void stop();

  struct Loop;

 private:
  std::string host_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace kelvarn::testing::peers
