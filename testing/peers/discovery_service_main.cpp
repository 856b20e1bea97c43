// kelvarn-discovery-service: the discovery service stand-in as a process, for
// end-to-end tests and for use by hand. Prints "ready <port>" once it listens
// and runs until SIGTERM or SIGINT.

#include <charconv>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "testing/peers/discovery_service.hpp"
#include "testing/peers/main_support.hpp"

using namespace kelvarn::testing::peers;

namespace {

constexpr std::string_view kUsage =
    "usage: kelvarn-discovery-service [--listen HOST:PORT | --port PORT] [--mode MODE]\n"
    "  default: --listen 127.0.0.1:0 (any free port)\n"
    "  MODE: normal, hang, refuse, garbage, oversize, stall-body, hang-heartbeat\n";

std::uint16_t parse_port(const Arguments& args, std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > 65535) {
    args.usage_error("bad port " + std::string(text));
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args(argc, argv, kUsage);
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  DiscoveryMode mode = DiscoveryMode::normal;
  while (args.more()) {
    const std::string_view flag = args.flag();
    if (flag == "--listen") {
      const std::string listen = args.value();
      const auto colon = listen.rfind(':');
      if (colon == std::string::npos || colon == 0) args.usage_error("--listen needs HOST:PORT");
      host = listen.substr(0, colon);
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      port = parse_port(args, std::string_view(listen).substr(colon + 1));
    } else if (flag == "--port") {
      port = parse_port(args, args.value());
    } else if (flag == "--mode") {
      const std::string name = args.value();
      const auto parsed = parse_discovery_mode(name);
      if (!parsed) args.usage_error("unknown mode " + name);
      mode = *parsed;
    } else {
      args.usage_error("unknown option " + std::string(flag));
    }
  }

  block_stop_signals();
  try {
    DiscoveryService service(mode, host, port);
    std::printf("ready %u\n", static_cast<unsigned>(service.port()));
    std::fflush(stdout);
    wait_for_stop_signal();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvarn-discovery-service: %s\n", e.what());
    return 1;
  }
  return 0;
}
