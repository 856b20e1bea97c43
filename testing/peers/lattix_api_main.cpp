// kelvarn-lattix-api: the LattixAPI stand-in as a process, for end-to-end
// tests and for use by hand. Prints "ready" once it listens and runs until
// SIGTERM or SIGINT.

#include <charconv>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "testing/peers/lattix_api.hpp"
#include "testing/peers/main_support.hpp"

using namespace kelvarn::testing::peers;

namespace {

constexpr std::string_view kUsage =
    "usage: kelvarn-lattix-api --socket PATH [--mode MODE]\n"
    "         [--route METHOD URL STATUS BODY]...\n"
    "  --route: the tunnelled HTTP reply to METHOD URL (others get 404)\n"
    "  MODE: normal, hang, refuse, garbage, oversize\n";

}  // namespace

int main(int argc, char** argv) {
  Arguments args(argc, argv, kUsage);
  std::string socket;
  LattixMode mode = LattixMode::normal;
  TunnelRoutes routes;
  while (args.more()) {
    const std::string_view flag = args.flag();
    if (flag == "--socket") {
      socket = args.value();
    } else if (flag == "--mode") {
      const std::string name = args.value();
      const auto parsed = parse_lattix_mode(name);
      if (!parsed) args.usage_error("unknown mode " + name);
      mode = *parsed;
    } else if (flag == "--route") {
      std::string method = args.value();
      std::string url = args.value();
      const std::string status_text = args.value();
      unsigned status = 0;
      const auto [end, ec] =
          std::from_chars(status_text.data(), status_text.data() + status_text.size(), status);
      if (ec != std::errc{} || end != status_text.data() + status_text.size() || status > 65535) {
        args.usage_error("--route needs a STATUS from 0 to 65535");
      }
      routes[{std::move(method), std::move(url)}] =
          TunnelReply{static_cast<std::uint16_t>(status), args.value()};
    } else {
      args.usage_error("unknown option " + std::string(flag));
    }
  }
  if (socket.empty()) args.usage_error("--socket is required");

  block_stop_signals();
  try {
    LattixApiPeer peer(socket, mode, std::move(routes));
    std::printf("ready\n");
    std::fflush(stdout);
    wait_for_stop_signal();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvarn-lattix-api: %s\n", e.what());
    return 1;
  }
  return 0;
}
