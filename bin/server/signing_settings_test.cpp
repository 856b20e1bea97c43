/*
 * Checks read_signing_provider_config against a table of environments. For each one it compares
 * the exact captured log lines, the socket and DID chosen, and the key_id and request counter of
 * the returned config.
 */
#include "bin/server/signing_settings.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"

namespace kelvarn::bin {
namespace {

using core::LogLevel;
using core::LogLine;

LogLine info(std::string message) {
  return {LogLevel::info, "kelvarn", std::move(message)};
}

// The deprecation warning goes to the env-resolution target, unlike the info lines under kelvarn.
const LogLine kDeprecated{LogLevel::warn, "kelvarn_core::constants::env_resolution",
                          "QUORVEX_SOCKET is deprecated — migrate to SPIREX_SIGNER_SOCKET"};

TEST(SigningSettingsTest, SocketAndSignerFromVariables) {
  // The cases are: no variables, new socket only, old socket with a DID, and both sockets where
  // the new one wins. Then empty values, which count as set and give an empty DID. Last, a new
  // value that env_as_set does not report as set, so the old variable is used.
  const struct {
    MapEnv env;
    std::optional<std::string> socket;
    std::string did;
    std::vector<LogLine> lines;
  } cases[] = {
      {{}, std::nullopt, "", {info("Spirex signing disabled (SPIREX_SIGNER_SOCKET not set)")}},
      {{{"SPIREX_SIGNER_SOCKET", "/run/s.sock"}},
       "/run/s.sock",
       "did:vantid:anonymous",
       {info("Spirex signing enabled via SPIREX_SIGNER_SOCKET=/run/s.sock")}},
      {{{"QUORVEX_SOCKET", "/run/q.sock"}, {"SPIREX_SIGNER_DID", "did:key:z6Mk"}},
       "/run/q.sock",
       "did:key:z6Mk",
       {kDeprecated, info("Spirex signing enabled via SPIREX_SIGNER_SOCKET=/run/q.sock")}},
      {{{"SPIREX_SIGNER_SOCKET", "/run/s.sock"}, {"QUORVEX_SOCKET", "/run/q.sock"}},
       "/run/s.sock",
       "did:vantid:anonymous",
       {info("Spirex signing enabled via SPIREX_SIGNER_SOCKET=/run/s.sock")}},
      {{{"SPIREX_SIGNER_SOCKET", ""}, {"SPIREX_SIGNER_DID", ""}},
       "",
       "",
       {info("Spirex signing enabled via SPIREX_SIGNER_SOCKET=")}},
      {{{"SPIREX_SIGNER_SOCKET", "\xff"}, {"QUORVEX_SOCKET", "/q"}},
       "/q",
       "did:vantid:anonymous",
       {kDeprecated, info("Spirex signing enabled via SPIREX_SIGNER_SOCKET=/q")}},
  };
  for (const auto& c : cases) {
    core::LogCapture capture;
    const auto config = read_signing_provider_config(c.env);
    EXPECT_EQ(capture.lines(), c.lines);
    // ASSERT ends the case before the config is dereferenced when its presence is wrong.
    ASSERT_EQ(config != nullptr, c.socket.has_value());
    if (!config) continue;
    EXPECT_EQ(config->socket_path, *c.socket);
    EXPECT_EQ(config->signer_did.str(), c.did);
    EXPECT_EQ(config->key_id, std::nullopt);
    // A fresh config starts its request counter at 1.
    EXPECT_EQ(config->next_request_id.load(), 1u);
  }
}

}  // namespace
}  // namespace kelvarn::bin
