// kelvarn-signing-provider: the signing provider stand-in as a process, for
// end-to-end tests and for use by hand. Prints "ready <Base64 public key>"
// once it listens and runs until SIGTERM or SIGINT.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/base64.hpp"
#include "testing/peers/peer_main.hpp"
#include "testing/peers/signing_provider.hpp"

using namespace kelvarn::testing::peers;

namespace {

constexpr std::string_view kUsage =
    "usage: kelvarn-signing-provider --socket PATH [--key-seed BASE64] [--seed SEED]\n"
    "         [--mode MODE]\n"
    "  --key-seed: the 32-byte Ed25519 private key seed (a random key without it)\n"
    "  --seed: the family seed that a KLAR handshake must prove\n"
    "  MODE: normal, silent, close-mid-reply, garbage, oversize\n";

}  // namespace

int main(int argc, char** argv) {
  std::string socket;
  SigningProviderOptions options;
  // Built only in start, after parsing and checks, so a bad flag never opens the socket.
  std::optional<SigningProvider> provider;
  StandIn stand_in{.name = "kelvarn-signing-provider", .usage = kUsage};
  // False for any flag not handled here, so run_stand_in can treat it.
  stand_in.take_flag = [&](std::string_view flag, Arguments& args) {
    if (flag == "--socket") {
      socket = args.value();
    } else if (flag == "--key-seed") {
      const auto bytes = kelvarn::core::crypto::base64_decode(args.value());
      // Anything but exactly 32 decoded bytes is refused, since the key seed is a fixed 32-byte
      // array.
      if (!bytes || bytes->size() != 32) args.usage_error("--key-seed needs Base64 of 32 bytes");
      // Creates a zeroed array in place, then overwrites all 32 bytes from the decoded value.
      options.key_seed.emplace();
      std::copy(bytes->begin(), bytes->end(), options.key_seed->begin());
    } else if (flag == "--seed") {
      options.family_seed = args.value();
    } else if (flag == "--mode") {
      options.behaviour = args.mode(parse_behaviour);
    } else {
      return false;
    }
    return true;
  };
  stand_in.check = [&](const Arguments& args) {
    if (socket.empty()) args.usage_error("--socket is required");
  };
  stand_in.start = [&] {
    provider.emplace(socket, options);
    // The Base64 of the raw public key becomes the text after "ready", so a test can check
    // signatures with verify.
    return kelvarn::core::crypto::base64_encode(provider->public_key());
  };
  return run_stand_in(argc, argv, stand_in);
}
