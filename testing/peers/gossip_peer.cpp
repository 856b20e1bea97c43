#include "testing/peers/gossip_peer.hpp"

#include <memory>
#include <utility>

namespace kelvarn::testing::peers {

namespace {

// Closes every connection at its first line, answering nothing.
class ClosingConnection final : public PeerConnection {
 public:
  Reply on_line(std::string_view) override { return {"", true}; }
};

Behaviour behaviour_of(GossipPeerMode mode) {
  switch (mode) {
    case GossipPeerMode::hang:
      return Behaviour::silent;
    case GossipPeerMode::garbage:
      return Behaviour::garbage;
    case GossipPeerMode::oversize:
      return Behaviour::oversize;
    default:
      return Behaviour::normal;
  }
}

// error_string is checked first and answers every method with a bare string error. error_object
// answers every method with -32000. Only otherwise does the method name matter: gossip.inject is
// accepted and anything else gets -32601.
nlohmann::json answer(GossipPeerMode mode, const std::string& method) {
  if (mode == GossipPeerMode::error_string) {
    nlohmann::json body = nlohmann::json::object();
    body["error"] = "gossip refused";
    return body;
  }
  if (mode == GossipPeerMode::error_object) return rpc_error(-32000, "gossip refused");
  if (method != "gossip.inject") return rpc_error(-32601, "method not found");
  return rpc_result({{"accepted", true}});
}

// Close mode bypasses json_rpc_connections entirely; every other mode shares the same handler,
// which captures the mode by value.
ConnectionFactory connections_for(GossipPeerMode mode) {
  if (mode == GossipPeerMode::close) {
    return [] { return std::make_unique<ClosingConnection>(); };
  }
  return json_rpc_connections(
      std::nullopt,
      [mode](const std::string& method, const nlohmann::json&) { return answer(mode, method); });
}

}  // namespace

std::optional<GossipPeerMode> parse_gossip_peer_mode(std::string_view name) {
  if (name == "normal") return GossipPeerMode::normal;
  if (name == "hang") return GossipPeerMode::hang;
  if (name == "close") return GossipPeerMode::close;
  if (name == "error-string") return GossipPeerMode::error_string;
  if (name == "error-object") return GossipPeerMode::error_object;
  if (name == "garbage") return GossipPeerMode::garbage;
  if (name == "oversize") return GossipPeerMode::oversize;
  return std::nullopt;
}

GossipPeer::GossipPeer(std::filesystem::path socket_path, GossipPeerMode mode)
    : server_(std::move(socket_path), behaviour_of(mode), connections_for(mode)) {}

}  // namespace kelvarn::testing::peers
