#pragma once
// A stand-in for the orchestrator's LattixAPI: JSON-RPC 2.0 on a Unix socket,
// every request and reply framed by a 4-byte big-endian length. It answers
// "vantid.announce" and "lifecycle.deregister", and "http.request" from a
// table of (method, url) -> (status, body) without sending anything onward;
// it records every request payload it receives.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarn::testing::peers {

enum class LattixMode : std::uint8_t {
  normal,
  hang,      // reads and records requests, never answers
  refuse,    // answers every request with a JSON-RPC error
  garbage,   // answers with a frame whose payload is not JSON
  oversize,  // answers with a frame of 8 MiB + 1 bytes (a reply padded with white space)
};

// "normal", "hang", "refuse", "garbage", "oversize".
std::optional<LattixMode> parse_lattix_mode(std::string_view name);

struct TunnelReply {
  std::uint16_t status = 200;
  std::string body;
};

// (HTTP method, URL) -> reply. A request that matches nothing gets 404 and an
// empty body.
using TunnelRoutes = std::map<std::pair<std::string, std::string>, TunnelReply>;

class UnixPeerHost;

class LattixApiPeer {
 public:
  // Listens on `socket_path` from construction (a stale socket file there is
  // replaced) and serves every connection on a thread of its own until stop().
  LattixApiPeer(std::filesystem::path socket_path, LattixMode mode = LattixMode::normal,
                TunnelRoutes routes = {});
  ~LattixApiPeer();
  LattixApiPeer(const LattixApiPeer&) = delete;
  LattixApiPeer& operator=(const LattixApiPeer&) = delete;

  const std::filesystem::path& socket_path() const { return path_; }
  void set_route(std::string method, std::string url, TunnelReply reply);
  // How requests read from now on are answered.
  void set_mode(LattixMode mode);
  // Every request payload received so far, exactly as framed, in order of arrival.
  std::vector<std::string> requests() const;
  std::size_t connections() const;
  // Stops serving, closes every connection and removes the socket file.
  void stop();

 private:
  struct Service;

  std::filesystem::path path_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<UnixPeerHost> host_;  // last: stops before the service goes
};

}  // namespace kelvarn::testing::peers
