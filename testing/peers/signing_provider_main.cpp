// kelvarn-signing-provider: the signing provider stand-in as a process, for
// end-to-end tests and for use by hand. Prints "ready <Base64 public key>"
// once it listens and runs until SIGTERM or SIGINT.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "core/crypto/base64.hpp"
#include "testing/peers/main_support.hpp"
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
  Arguments args(argc, argv, kUsage);
  std::string socket;
  SigningProviderOptions options;
  while (args.more()) {
    const std::string_view flag = args.flag();
    if (flag == "--socket") {
      socket = args.value();
    } else if (flag == "--key-seed") {
      const auto bytes = kelvarn::core::crypto::base64_decode(args.value());
      if (!bytes || bytes->size() != 32) args.usage_error("--key-seed needs Base64 of 32 bytes");
      options.key_seed.emplace();
      std::copy(bytes->begin(), bytes->end(), options.key_seed->begin());
    } else if (flag == "--seed") {
      options.family_seed = args.value();
    } else if (flag == "--mode") {
      options.behaviour = args.behaviour();
    } else {
      args.usage_error("unknown option " + std::string(flag));
    }
  }
  if (socket.empty()) args.usage_error("--socket is required");

  block_stop_signals();
  try {
    SigningProvider provider(socket, options);
    const std::string key = kelvarn::core::crypto::base64_encode(provider.public_key());
    std::printf("ready %s\n", key.c_str());
    std::fflush(stdout);
    wait_for_stop_signal();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvarn-signing-provider: %s\n", e.what());
    return 1;
  }
  return 0;
}
