// kelvarn-lattix-api: the LattixAPI stand-in as a process, for end-to-end
// tests and for use by hand. Prints "ready" once it listens and runs until
// SIGTERM or SIGINT.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "testing/peers/lattix_api.hpp"
#include "testing/peers/peer_main.hpp"

using namespace kelvarn::testing::peers;

namespace {

constexpr std::string_view kUsage =
    "usage: kelvarn-lattix-api --socket PATH [--mode MODE]\n"
    "         [--route METHOD URL STATUS BODY]...\n"
    "  --route: the tunnelled HTTP reply to METHOD URL (others get 404)\n"
    "  MODE: normal, hang, refuse, garbage, oversize\n";

}  // namespace

int main(int argc, char** argv) {
  std::string socket;
  LattixMode mode = LattixMode::normal;
  TunnelRoutes routes;
  // The peer is emplaced only in start and destroyed when main returns, so it serves for as long
  // as run_stand_in waits for the signal.
  std::optional<LattixApiPeer> peer;
  StandIn stand_in{.name = "kelvarn-lattix-api", .usage = kUsage};
  stand_in.take_flag = [&](std::string_view flag, Arguments& args) {
    if (flag == "--socket") {
      socket = args.value();
    } else if (flag == "--mode") {
      mode = args.mode(parse_lattix_mode);
    } else if (flag == "--route") {
      std::string method = args.value();
      std::string url = args.value();
      const std::string status_text = args.value();
      unsigned status = 0;
      // from_chars into an unsigned rejects a sign, and the end check refuses trailing text: "404"
      // is taken whole, while "404x" stops at 'x' and fails.
      const auto [end, ec] =
          std::from_chars(status_text.data(), status_text.data() + status_text.size(), status);
      // The range test comes before the cast to 16 bits, so 70000 is refused instead of wrapping
      // to 4464.
      if (ec != std::errc{} || end != status_text.data() + status_text.size() || status > 65535) {
        args.usage_error("--route needs a STATUS from 0 to 65535");
      }
      // A repeated METHOD URL pair replaces the earlier reply. BODY is the fourth value read after
      // --route.
      routes[{std::move(method), std::move(url)}] =
          TunnelReply{static_cast<std::uint16_t>(status), args.value()};
    } else {
      return false;
    }
    return true;
  };
  stand_in.check = [&](const Arguments& args) {
    if (socket.empty()) args.usage_error("--socket is required");
  };
  stand_in.start = [&] {
    // routes is moved away here, so start runs once, after check has confirmed a socket path.
    peer.emplace(socket, mode, std::move(routes));
    return std::string();
  };
  return run_stand_in(argc, argv, stand_in);
}
