// kelvarn-gossip-peer: the gossip peer stand-in as a process, for end-to-end
// tests and for use by hand. Prints "ready" once it listens and runs until
// SIGTERM or SIGINT.

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "testing/peers/gossip_peer.hpp"
#include "testing/peers/main_support.hpp"

using namespace kelvarn::testing::peers;

namespace {

constexpr std::string_view kUsage =
    "usage: kelvarn-gossip-peer --socket PATH [--mode MODE]\n"
    "  MODE: normal, hang, close, error-string, error-object, garbage, oversize\n";

}  // namespace

int main(int argc, char** argv) {
  Arguments args(argc, argv, kUsage);
  std::string socket;
  GossipPeerMode mode = GossipPeerMode::normal;
  while (args.more()) {
    const std::string_view flag = args.flag();
    if (flag == "--socket") {
      socket = args.value();
    } else if (flag == "--mode") {
      const std::string name = args.value();
      const auto parsed = parse_gossip_peer_mode(name);
      if (!parsed) args.usage_error("unknown mode " + name);
      mode = *parsed;
    } else {
      args.usage_error("unknown option " + std::string(flag));
    }
  }
  if (socket.empty()) args.usage_error("--socket is required");

  block_stop_signals();
  try {
    GossipPeer peer(socket, mode);
    std::printf("ready\n");
    std::fflush(stdout);
    wait_for_stop_signal();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvarn-gossip-peer: %s\n", e.what());
    return 1;
  }
  return 0;
}
