// The public/protected split and the three "auth." methods as a client
// receives them.

#include "api/jsonrpc/auth.hpp"

#include <string>

#include <gtest/gtest.h>

#include "api/jsonrpc/payload.hpp"
#include "api/service/access.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::api {
namespace {

// Matching is exact and case-sensitive with no trimming: the bare prefixes "health." and "auth."
// are public, but "auth", "healthx", "HEALTH" and a trailing space are protected.
TEST(AuthMode, PublicAndProtectedNames) {
  for (std::string_view name :
       {"health", "health.check", "health.", "health.anything", "auth.", "auth.check", "auth.x",
        "tools.list", "identity.get", "vantid.announce", "lifecycle.status", "capabilities.list",
        "klar.capabilities"}) {
    EXPECT_EQ(method_access(name), Access::Public) << name;
  }
  for (std::string_view name :
       {"", "auth", "healthx", "Health.check", "health ", "HEALTH", "tools.call", "tools.list ",
        "klar.negotiate", "spine.list", "permanence.health_check", "no.such.method"}) {
    EXPECT_EQ(method_access(name), Access::Protected) << name;
  }
}

TEST(AuthMethods, Answers) {
  KelvarnApiService service;
  const FrontEnd permissive{service, AuthMode::Permissive};
  const FrontEnd enforced{service, AuthMode::Enforced};
  // Wraps the method and params text into a request with id 1 and runs it synchronously through
  // the payload path, so each answer is compared as the exact text a client receives.
  const auto call = [](const FrontEnd& state, std::string_view method,
                       std::string_view params) {
    const std::string payload = R"({"jsonrpc":"2.0","method":")" + std::string(method) +
                                R"(","params":)" + std::string(params) + R"(,"id":1})";
    return kelvarn::testing::run_sync(process_jsonrpc_payload(payload, state));
  };
  const auto result = [](std::string_view body) {
    return R"({"jsonrpc":"2.0","result":)" + std::string(body) + R"(,"id":1})";
  };
  struct Case {
    const FrontEnd* state;
    std::string_view method;
    std::string_view params;
    std::string_view answer;
  };
  // Params of any type are accepted: auth.mode and auth.peer_info ignore them, and auth.check
  // falls back to the empty name. public_methods and public_prefixes keep the order of their
  // tables.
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
  // The streamed method and params name the failing case.
  for (const auto& c : cases) {
    EXPECT_EQ(call(*c.state, c.method, c.params), result(c.answer)) << c.method << " " << c.params;
  }
  // A name under the public "auth." prefix that no handler serves still answers -32601, so a
  // public name does not make a method exist.
  EXPECT_EQ(
      call(permissive, "auth.other", "null"),
      R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found: auth.other"},"id":1})");
}

}  // namespace
}  // namespace kelvarn::api
