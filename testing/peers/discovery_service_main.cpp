// kelvarn-discovery-service: the discovery service stand-in as a process, for
// end-to-end tests and for use by hand. Prints "ready <port>" once it listens
// and runs until SIGTERM or SIGINT.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "testing/peers/discovery_service.hpp"
#include "testing/peers/peer_main.hpp"

using namespace kelvarn::testing::peers;

namespace {

constexpr std::string_view kUsage =
    "usage: kelvarn-discovery-service [--listen HOST:PORT | --port PORT] [--mode MODE]\n"
    "  default: --listen 127.0.0.1:0 (any free port)\n"
    "  MODE: normal, hang, refuse, garbage, oversize, stall-body, hang-heartbeat\n";

// Decimal digits only; the whole text must parse and be at most 65535. "0" is accepted and means
// any free port.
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
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  DiscoveryMode mode = DiscoveryMode::normal;
  std::optional<DiscoveryService> service;
  StandIn stand_in{.name = "kelvarn-discovery-service", .usage = kUsage};
  stand_in.take_flag = [&](std::string_view flag, Arguments& args) {
    if (flag == "--listen") {
      const std::string listen = args.value();
      // The last colon splits host from port, so "[::1]:8080" gives "[::1]" and "8080", and the
      // brackets are then removed. ":8080" is rejected because its colon is at position 0.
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
      mode = args.mode(parse_discovery_mode);
    } else {
      return false;
    }
    return true;
  };
  // The service is built only once all flags are taken. The returned string is the bound port,
  // which is the OS's choice when the port is 0.
  stand_in.start = [&] {
    service.emplace(mode, host, port);
    return std::to_string(service->port());
  };
  return run_stand_in(argc, argv, stand_in);
}
