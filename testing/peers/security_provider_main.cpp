// kelvarn-security-provider: the security provider stand-in as a process, for
// end-to-end tests and for use by hand. Prints "ready" once it listens and
// runs until SIGTERM or SIGINT.

#include <optional>
#include <string>
#include <string_view>

#include "testing/peers/peer_main.hpp"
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
  std::string socket;
  std::optional<std::string> seed;
  SecurityProviderOptions options;
  // Makes the first --cipher clear the defaults and later ones append: "--cipher a --cipher b"
  // leaves exactly a and b.
  bool ciphers_given = false;
  // Built only in start, after every flag is read and checked, and kept alive until main returns.
  std::optional<SecurityProvider> provider;
  StandIn stand_in{.name = "kelvarn-security-provider", .usage = kUsage};
  // False for a flag it does not know, so run_stand_in can treat it; true once the flag and its
  // value are taken.
  stand_in.take_flag = [&](std::string_view flag, Arguments& args) {
    if (flag == "--socket") {
      socket = args.value();
    } else if (flag == "--seed") {
      seed = args.value();
    } else if (flag == "--mode") {
      options.behaviour = args.mode(parse_behaviour);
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
      return false;
    }
    return true;
  };
  stand_in.check = [&](const Arguments& args) {
    // The seed is an optional so that a given but empty --seed still counts as present.
    if (socket.empty() || !seed) args.usage_error("--socket and --seed are required");
  };
  stand_in.start = [&] {
    provider.emplace(socket, *seed, options);
    // Nothing to add after "ready", unlike the signing provider, which appends its public key.
    return std::string();
  };
  return run_stand_in(argc, argv, stand_in);
}
