// kelvarn-security-provider: the security provider stand-in as a process, for
// end-to-end tests and for use by hand. Prints "ready" once it listens and
// runs until SIGTERM or SIGINT.

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "testing/peers/main_support.hpp"
#include "testing/peers/security_provider.hpp"

using namespace kelvarn::testing::peers;

namespace {

constexpr std::string_view kUsage =
    "usage: kelvarn-security-provider --socket PATH --seed SEED [--mode MODE]\n"
    "         [--no-session-key | --short-session-key] [--session-id ID]\n"
    "         [--reject-verification] [--cipher NAME]...\n"
    "  MODE: normal, silent, close-mid-reply, garbage, oversize\n"
    "  --cipher: an allowed cipher (repeatable; replaces the default\n"
    "            chacha20-poly1305 and chacha20_poly1305)\n";

}  // namespace

int main(int argc, char** argv) {
  Arguments args(argc, argv, kUsage);
  std::string socket;
  std::optional<std::string> seed;
  SecurityProviderOptions options;
  bool ciphers_given = false;
  while (args.more()) {
    const std::string_view flag = args.flag();
    if (flag == "--socket") {
      socket = args.value();
    } else if (flag == "--seed") {
      seed = args.value();
    } else if (flag == "--mode") {
      options.behaviour = args.behaviour();
    } else if (flag == "--no-session-key") {
      options.session_key = SessionKeyMode::none;
    } else if (flag == "--short-session-key") {
      options.session_key = SessionKeyMode::short_;
    } else if (flag == "--session-id") {
      options.session_id = args.value();
    } else if (flag == "--reject-verification") {
      options.reject_verification = true;
    } else if (flag == "--cipher") {
      if (!ciphers_given) options.allowed_ciphers.clear();
      ciphers_given = true;
      options.allowed_ciphers.push_back(args.value());
    } else {
      args.usage_error("unknown option " + std::string(flag));
    }
  }
  if (socket.empty() || !seed) args.usage_error("--socket and --seed are required");

  block_stop_signals();
  try {
    SecurityProvider provider(socket, *seed, options);
    std::printf("ready\n");
    std::fflush(stdout);
    wait_for_stop_signal();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvarn-security-provider: %s\n", e.what());
    return 1;
  }
  return 0;
}
