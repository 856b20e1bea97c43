#pragma once
// A stand-in for the gossip peer hollowFen: it takes "gossip.inject" calls
// (newline-delimited JSON-RPC 2.0, no KLAR role) and records every request
// line. In normal mode it answers {"result":{"accepted":true}} and -32601 to
// any other method; the other modes misbehave on every line.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/peers/peer_server.hpp"

namespace kelvarn::testing::peers {

enum class GossipPeerMode : std::uint8_t {
  normal,
  hang,          // reads and records, never answers
  close,         // closes the connection without answering
  error_string,  // {"error":"gossip refused"}: an error that is a bare string
  error_object,  // {"error":{"code":-32000,"message":"gossip refused"}}
  garbage,       // a line that is not JSON
  oversize,      // the normal answer padded past 1 MiB
};

// "normal", "hang", "close", "error-string", "error-object", "garbage",
// "oversize".
std::optional<GossipPeerMode> parse_gossip_peer_mode(std::string_view name);

class GossipPeer {
 public:
  explicit GossipPeer(std::filesystem::path socket_path,
                      GossipPeerMode mode = GossipPeerMode::normal);

  const std::filesystem::path& socket_path() const { return server_.socket_path(); }
  // Every request line received, without its line end, in order of arrival.
  std::vector<std::string> lines() const { return server_.lines(); }
  std::size_t connections() const { return server_.connections(); }
  void stop() { server_.stop(); }

 private:
  PeerServer server_;
};

}  // namespace kelvarn::testing::peers
