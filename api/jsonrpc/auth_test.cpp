// The authentication mode from its variable, the public/protected split, and
// the three "auth." methods as a client receives them.

#include "api/jsonrpc/auth.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "api/jsonrpc/payload.hpp"
#include "core/log.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::api {
namespace {

constexpr std::string_view kTarget = "kelvarn_api::jsonrpc";

TEST(AuthMode, ResolvedFromTheVariableValue) {
  struct Case {
    std::optional<std::string_view> value;
    AuthMode mode;
    bool warns;
  };
  const Case cases[] = {
      {std::nullopt, AuthMode::Permissive, false},     {"enforced", AuthMode::Enforced, false},
      {"ENFORCED", AuthMode::Enforced, false},         {"EnForCed", AuthMode::Enforced, false},
      {"permissive", AuthMode::Permissive, false},     {"PERMISSIVE", AuthMode::Permissive, false},
      {" enforced", AuthMode::Permissive, true},       {"enforced\n", AuthMode::Permissive, true},
      {"enforce", AuthMode::Permissive, true},         {"", AuthMode::Permissive, true},
      {"\xc3\x89NFORCED", AuthMode::Permissive, true},  // only ASCII case is folded
  };
  for (const auto& c : cases) {
    core::LogCapture capture;
    EXPECT_EQ(resolve_auth_mode(c.value), c.mode) << c.value.value_or("<unset>");
    EXPECT_EQ(capture.contains(spdlog::level::warn, kTarget, "KELVARN_AUTH_MODE"), c.warns)
        << c.value.value_or("<unset>");
  }
  // The WARN names the value; bytes that are not printable ASCII are escaped.
  core::LogCapture capture;
  resolve_auth_mode("bad\xff\"mode");
  EXPECT_TRUE(capture.contains(spdlog::level::warn, kTarget, R"("bad\xff\"mode")"));
}

TEST(AuthMode, ReadFromTheEnvironment) {
  ::setenv("KELVARN_AUTH_MODE", "Enforced", 1);
  EXPECT_EQ(auth_mode_from_env(), AuthMode::Enforced);
  ::setenv("KELVARN_AUTH_MODE", "\xff", 1);
  EXPECT_EQ(auth_mode_from_env(), AuthMode::Permissive);
  ::unsetenv("KELVARN_AUTH_MODE");
  EXPECT_EQ(auth_mode_from_env(), AuthMode::Permissive);
}

TEST(AuthMode, PublicAndProtectedNames) {
  for (std::string_view name :
       {"health", "health.check", "health.", "health.anything", "auth.", "auth.check", "auth.x",
        "tools.list", "identity.get", "vantid.announce", "lifecycle.status", "capabilities.list",
        "klar.capabilities"}) {
    EXPECT_FALSE(method_requires_auth(name)) << name;
  }
  for (std::string_view name :
       {"", "auth", "healthx", "Health.check", "health ", "HEALTH", "tools.call", "tools.list ",
        "klar.negotiate", "spine.list", "permanence.health_check", "no.such.method"}) {
    EXPECT_TRUE(method_requires_auth(name)) << name;
  }
}

TEST(AuthMethods, Answers) {
  KelvarnApiService service;
  const JsonRpcState permissive{service, AuthMode::Permissive};
  const JsonRpcState enforced{service, AuthMode::Enforced};
  const auto call = [](const JsonRpcState& state, std::string_view method,
                       std::string_view params) {
    const std::string payload = R"({"jsonrpc":"2.0","method":")" + std::string(method) +
                                R"(","params":)" + std::string(params) + R"(,"id":1})";
    return kelvarn::testing::run_sync(process_jsonrpc_payload(payload, state));
  };
  const auto result = [](std::string_view body) {
    return R"({"jsonrpc":"2.0","result":)" + std::string(body) + R"(,"id":1})";
  };
  struct Case {
    const JsonRpcState* state;
    std::string_view method;
    std::string_view params;
    std::string_view answer;
  };
  const Case cases[] = {
      {&enforced, "auth.mode", "[1,2]",
       R"({"mode":"enforced","public_methods":["health","identity.get","capabilities.list","lifecycle.status","vantid.announce","klar.capabilities","tools.list"],"public_prefixes":["health.*","auth.*"]})"},
      {&permissive, "auth.mode", "null",
       R"({"mode":"permissive","public_methods":["health","identity.get","capabilities.list","lifecycle.status","vantid.announce","klar.capabilities","tools.list"],"public_prefixes":["health.*","auth.*"]})"},
      {&permissive, "auth.check", R"({"method":"spine.create"})",
       R"({"access":"protected","allowed":true,"method":"spine.create","mode":"permissive"})"},
      {&enforced, "auth.check", R"({"method":"spine.create"})",
       R"({"access":"protected","allowed":false,"method":"spine.create","mode":"enforced"})"},
      {&enforced, "auth.check", R"({"method":"health.nope","other":1})",
       R"({"access":"public","allowed":true,"method":"health.nope","mode":"enforced"})"},
      // Without a text "method" member the empty name is examined; it is protected.
      {&enforced, "auth.check", "null",
       R"({"access":"protected","allowed":false,"method":"","mode":"enforced"})"},
      {&permissive, "auth.check", R"({"method":5})",
       R"({"access":"protected","allowed":true,"method":"","mode":"permissive"})"},
      {&permissive, "auth.check", R"(["spine.create"])",
       R"({"access":"protected","allowed":true,"method":"","mode":"permissive"})"},
      {&enforced, "auth.peer_info", R"("x")",
       R"({"auth_mode":"enforced","authenticated":false,"peer_id":null,"transport":"json-rpc"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(*c.state, c.method, c.params), result(c.answer)) << c.method << " " << c.params;
  }
  const auto other = handle_auth_methods(AuthMode::Permissive, "auth.other", nullptr);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), (JsonRpcError{-32601, "method not found: auth.other", std::nullopt}));
}

}  // namespace
}  // namespace kelvarn::api
