/*
 * Checks the payload's exact written text, names at fixed positions in its method list, and the
 * lossy conversion of the socket path.
 */
#include "core/descriptors/registration_payload.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

namespace kelvarn::core {
namespace {

TEST(RegistrationPayloadTest, WrittenFormKeepsKeyOrderAndNumberKinds) {
  const nlohmann::json payload = build_registration_payload("/run/k.sock");
  const std::string text = json::dump(payload);
  std::string methods;
  // Rebuilds the methods part from the payload itself, so the exact-text check need not restate
  // all 53 names; fixed positions are checked below.
  for (const auto& m : payload.at("methods")) methods += "\"" + m.get<std::string>() + "\",";
  // Removes the comma after the last name.
  methods.pop_back();
  const std::string expected =
      R"({"capabilities":["anchor","ledger","permanence"],"capability_domain":"ledger",)"
      R"("cost_hints":{"anchor":20.0,"ledger":15.0,"permanence":30.0},"domain":"permanence",)"
      R"("latency_estimates":{"anchor":50,"ledger":20,"permanence":100},"methods":[)" +
      methods + R"(],"pid":)" + std::to_string(::getpid()) +
      R"(,"signal_tiers":["nest"],"socket":"/run/k.sock","status":"running",)"
      R"("vantid":"kelvarn","version":"0.9.16"})";
  EXPECT_EQ(text, expected);

  ASSERT_EQ(payload.at("methods").size(), 53u);
  EXPECT_EQ(payload.at("methods").front(), "spine.create");
  EXPECT_EQ(payload.at("methods")[37], "vantid.announce");
  EXPECT_EQ(payload.at("methods")[44], "tools.call");
  EXPECT_EQ(payload.at("methods").back(), "permanence.health_check");
  // Two builds in one process compare equal, since the pid and the path are the same.
  EXPECT_EQ(build_registration_payload("/run/k.sock"), payload);
}

TEST(RegistrationPayloadTest, SocketPathIsLossyText) {
  EXPECT_EQ(build_registration_payload("").at("socket"), "");
  // The lone \xFF byte and the truncated sequence \xE1\x80 each become one replacement character,
  // two in all.
  EXPECT_EQ(build_registration_payload("/tmp/a\xFF\xE1\x80.sock").at("socket"),
            "/tmp/a\xEF\xBF\xBD\xEF\xBF\xBD.sock");
}

}  // namespace
}  // namespace kelvarn::core
