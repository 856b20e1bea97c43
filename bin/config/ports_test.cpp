/*
 * Tests of port and bind-address resolution that check both the returned values and the exact
 * network-target lines each call logs. The fixture lowers that target's level to debug before each
 * test, because the decision lines are mostly debug, and resets all levels afterwards. The cases
 * cover precedence between the prefixed and unprefixed variables, invalid and out-of-range values,
 * the OS-assigned switch, the truthy-flag rule, presence-only TCP switching, and how a tcp
 * endpoint and ServerOptions outrank the environment at start-up.
 */
#include "bin/config/ports.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"

namespace kelvarn::bin {
namespace {

using core::LogLevel;
using core::LogLine;

// The target that every expected line carries.
constexpr std::string_view kNetworkTarget = "kelvarn_core::constants::network";

// Builds an expected debug line under the network target.
LogLine debug(std::string message) {
  return {LogLevel::debug, std::string(kNetworkTarget), std::move(message)};
}
// Builds an expected warning line under the network target.
LogLine warn(std::string message) {
  return {LogLevel::warn, std::string(kNetworkTarget), std::move(message)};
}

class PortsTest : public testing::Test {
 protected:
  // Lets the debug decision lines through so they can be compared.
  void SetUp() override { core::set_level_for(kNetworkTarget, LogLevel::debug); }
  void TearDown() override { core::reset_log_levels(); }
};

TEST_F(PortsTest, JsonrpcPortFromVariables) {
  // 70000 exceeds the 16-bit range, and it warns like "abc" and the empty value. "+0080" parses to
  // 80, so the unprefixed value is never read. The escaped-byte value is skipped without a
  // warning, as if absent.
  const struct {
    MapEnv env;
    std::uint16_t port;
    std::vector<LogLine> lines;
  } cases[] = {
      {{}, 8080, {debug("Using default JSON-RPC port: 8080")}},
      {{{"KELVARN_JSONRPC_PORT", "abc"}, {"JSONRPC_PORT", "9090"}},
       9090,
       {warn("Invalid KELVARN_JSONRPC_PORT value: abc, using default"),
        debug("Using JSON-RPC port from JSONRPC_PORT: 9090")}},
      {{{"KELVARN_JSONRPC_PORT", "70000"}},
       8080,
       {warn("Invalid KELVARN_JSONRPC_PORT value: 70000, using default"),
        debug("Using default JSON-RPC port: 8080")}},
      {{{"JSONRPC_PORT", ""}},
       8080,
       {warn("Invalid JSONRPC_PORT value: , using default"),
        debug("Using default JSON-RPC port: 8080")}},
      {{{"KELVARN_JSONRPC_PORT", "+0080"}, {"JSONRPC_PORT", "1"}},
       80,
       {debug("Using JSON-RPC port from KELVARN_JSONRPC_PORT: 80")}},
      {{{"KELVARN_JSONRPC_PORT", "\xff"}, {"JSONRPC_PORT", "7"}},
       7,
       {debug("Using JSON-RPC port from JSONRPC_PORT: 7")}},
  };
  for (const auto& c : cases) {
    core::LogCapture capture;
    EXPECT_EQ(resolve_jsonrpc_port(c.env), c.port);
    EXPECT_EQ(capture.lines(), c.lines);
  }
}

TEST_F(PortsTest, BinrpcPortFromVariables) {
  // A trailing space makes "8081 " invalid, and 0 is accepted from a variable. When both variables
  // are invalid, two warnings come before the default line.
  const struct {
    MapEnv env;
    std::uint16_t port;
    std::vector<LogLine> lines;
  } cases[] = {
      {{}, 9001, {debug("Using default binrpc port: 9001")}},
      {{{"KELVARN_BINRPC_PORT", "7000"}},
       7000,
       {debug("Using binrpc port from KELVARN_BINRPC_PORT: 7000")}},
      {{{"KELVARN_BINRPC_PORT", "-1"}, {"BINRPC_PORT", "8081 "}},
       9001,
       {warn("Invalid KELVARN_BINRPC_PORT value: -1, using default"),
        warn("Invalid BINRPC_PORT value: 8081 , using default"),
        debug("Using default binrpc port: 9001")}},
      {{{"BINRPC_PORT", "0"}}, 0, {debug("Using binrpc port from BINRPC_PORT: 0")}},
  };
  for (const auto& c : cases) {
    core::LogCapture capture;
    EXPECT_EQ(resolve_binrpc_port(c.env), c.port);
    EXPECT_EQ(capture.lines(), c.lines);
  }
}

TEST_F(PortsTest, OsAssignedPortIsZeroAfterTheVariableLine) {
  // "YES" counts as truthy; the binrpc variable is still resolved and logged before 0 is returned.
  const MapEnv env{{"USE_OS_ASSIGNED_PORTS", "YES"}, {"KELVARN_BINRPC_PORT", "7000"}};
  core::LogCapture capture;
  EXPECT_EQ(binrpc_port_or_os_assigned(env), 0);
  EXPECT_EQ(jsonrpc_port_or_os_assigned(env), 0);
  // For each call, the selection line comes first and the OS-assigned line second.
  const std::vector<LogLine> expected = {
      debug("Using binrpc port from KELVARN_BINRPC_PORT: 7000"),
      debug("Using OS-assigned port for binrpc"),
      debug("Using default JSON-RPC port: 8080"),
      debug("Using OS-assigned port for JSON-RPC"),
  };
  EXPECT_EQ(capture.lines(), expected);
}

TEST_F(PortsTest, TruthyFlag) {
  using Opt = std::optional<std::string>;
  // Only exact values count: "on", "y", "2" and padded values are false, and a present first
  // value, even "" or "false", hides the second.
  const struct {
    Opt first, second;
    bool truthy;
  } cases[] = {
      {"1", {}, true},   {"true", {}, true},    {"TRUE", {}, true}, {"yEs", {}, true},
      {{}, "yes", true}, {"false", "1", false}, {"", "1", false},   {"on", {}, false},
      {"y", {}, false},  {"2", {}, false},      {" 1", {}, false},  {"true ", {}, false},
      {{}, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env_flag_is_truthy(c.first, c.second), c.truthy)
        << c.first.value_or("<none>") << " / " << c.second.value_or("<none>");
  }
  EXPECT_FALSE(os_assigned_ports_enabled(
      MapEnv{{"USE_OS_ASSIGNED_PORTS", "false"}, {"KELVARN_OS_PORTS", "1"}}));
  // The escaped-byte value is not counted as set, so KELVARN_OS_PORTS decides.
  EXPECT_TRUE(os_assigned_ports_enabled(
      MapEnv{{"USE_OS_ASSIGNED_PORTS", "\xff"}, {"KELVARN_OS_PORTS", "1"}}));
}

TEST_F(PortsTest, TcpSwitchFromEnvironment) {
  // Presence alone switches TCP on, even for an empty or invalid port value. KELVARN_OS_PORTS
  // counts only when truthy, and the escaped-byte port value does not count as present.
  const struct {
    MapEnv env;
    bool on;
  } cases[] = {
      {{}, false},
      {{{"JSONRPC_PORT", ""}}, true},
      {{{"BINRPC_PORT", "abc"}}, true},
      {{{"KELVARN_OS_PORTS", "1"}}, true},
      {{{"KELVARN_OS_PORTS", "0"}}, false},
      {{{"KELVARN_BINRPC_PORT", "\xff"}}, false},
  };
  core::LogCapture capture;
  for (const auto& c : cases) EXPECT_EQ(tcp_port_env_present(c.env), c.on);
  // Presence checks log nothing.
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(PortsTest, BindAddressUnchecked) {
  // An empty prefixed address is returned as it is and hides the unprefixed one; addresses are not
  // validated.
  const struct {
    MapEnv env;
    std::string address;
    std::vector<LogLine> lines;
  } cases[] = {
      {{}, "0.0.0.0", {debug("Using default bind address: 0.0.0.0")}},
      {{{"KELVARN_BIND_ADDRESS", ""}, {"BIND_ADDRESS", "::1"}},
       "",
       {debug("Using bind address from KELVARN_BIND_ADDRESS: ")}},
      {{{"BIND_ADDRESS", "localhost"}},
       "localhost",
       {debug("Using bind address from BIND_ADDRESS: localhost")}},
  };
  for (const auto& c : cases) {
    core::LogCapture capture;
    EXPECT_EQ(resolve_bind_address(c.env), c.address);
    EXPECT_EQ(capture.lines(), c.lines);
  }
}

TEST_F(PortsTest, StartUpPrecedence) {
  const std::optional<core::TransportEndpoint> tcp{
      core::TransportEndpoint{core::TransportEndpoint::Tcp{"127.0.0.1", 7000}}};
  const std::optional<core::TransportEndpoint> mesh{
      core::TransportEndpoint{core::TransportEndpoint::MeshRelay{"p", "c"}}};
  const MapEnv none;

  // A tcp endpoint switches TCP on and supplies the bind host and the
  // listener's JSON-RPC port, ahead of the options; the configured port stays.
  ServerOptions options;
  options.bind_address = "0.0.0.0";
  EXPECT_TRUE(tcp_switch_on({}, tcp, none));
  EXPECT_EQ(effective_bind_address(options, tcp, none), "127.0.0.1");
  options.jsonrpc_port = 8082;
  {
    core::LogCapture capture;
    // The endpoint's port wins over option 8082 and is taken without reading the environment,
    // hence no lines.
    EXPECT_EQ(listener_jsonrpc_port(options, tcp, none), 7000);
    EXPECT_TRUE(capture.lines().empty());
  }
  // With neither an option nor a variable, the defaults 8080 and 9001 apply.
  EXPECT_EQ(configured_jsonrpc_port(ServerOptions{}, none), 8080);
  EXPECT_EQ(effective_binrpc_port(ServerOptions{}, none), 9001);

  EXPECT_FALSE(tcp_switch_on({}, mesh, none));
  EXPECT_FALSE(tcp_switch_on({}, std::nullopt, none));
  EXPECT_TRUE(tcp_switch_on(ServerOptions{.binrpc_port = 9100}, std::nullopt, none));
  // A mesh endpoint leaves the bind_address option in charge.
  EXPECT_EQ(effective_bind_address(options, mesh, none), "0.0.0.0");

  // A port option beats the OS-assigned switch, without any line of its own.
  const MapEnv os_ports{{"USE_OS_ASSIGNED_PORTS", "1"}};
  core::LogCapture capture;
  EXPECT_EQ(configured_jsonrpc_port(options, os_ports), 8082);
  EXPECT_EQ(effective_binrpc_port(ServerOptions{.binrpc_port = 9100}, os_ports), 9100);
  EXPECT_TRUE(capture.lines().empty());
  // Without the option, the OS-assigned switch gives 0.
  EXPECT_EQ(effective_binrpc_port(ServerOptions{}, os_ports), 0);
}

}  // namespace
}  // namespace kelvarn::bin
