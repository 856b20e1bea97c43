// kelvarn-gossip-peer: the gossip peer stand-in as a process, for end-to-end
// tests and for use by hand. Prints "ready" once it listens and runs until
// SIGTERM or SIGINT.

#include <optional>
#include <string>
#include <string_view>

#include "testing/peers/gossip_peer.hpp"
#include "testing/peers/peer_main.hpp"

using namespace kelvarn::testing::peers;

namespace {

constexpr std::string_view kUsage =
    "usage: kelvarn-gossip-peer --socket PATH [--mode MODE]\n"
    "  MODE: normal, hang, close, error-string, error-object, garbage, oversize\n";

}  // namespace

int main(int argc, char** argv) {
  std::string socket;
  GossipPeerMode mode = GossipPeerMode::normal;
  std::optional<GossipPeer> peer;
  StandIn stand_in{.name = "kelvarn-gossip-peer", .usage = kUsage};
  stand_in.take_flag = [&](std::string_view flag, Arguments& args) {
    if (flag == "--socket") {
      socket = args.value();
    } else if (flag == "--mode") {
      mode = args.mode(parse_gossip_peer_mode);
    } else {
      return false;
    }
    return true;
  };
  stand_in.check = [&](const Arguments& args) {
    if (socket.empty()) args.usage_error("--socket is required");
  };
  stand_in.start = [&] {
    peer.emplace(socket, mode);
    return std::string();
  };
  return run_stand_in(argc, argv, stand_in);
}
