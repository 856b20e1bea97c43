// The announcement to and the withdrawal from LattixAPI, against the
// stand-in on a real Unix socket: the exact requests, and each way the
// orchestrator can be missing or fail.

#include "core/transport/lattix_registration.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "core/descriptors/registration_payload.hpp"
#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "testing/peers/lattix_api.hpp"
#include "testing/peers/peer_testing.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::core {
namespace {

using kelvarn::testing::run_sync;
using kelvarn::testing::peers::LattixApiPeer;
using kelvarn::testing::peers::LattixMode;
using kelvarn::testing::peers::TempDir;
using Outcome = LattixAnnouncement::Outcome;
using namespace std::chrono_literals;

// Captured lines are filtered by this target so that only the transport's own lines count.
constexpr std::string_view kTarget = "kelvarn_core::lattix_api";

class LattixRegistrationTest : public ::testing::Test {
 protected:
  // The trace level lets the DEBUG lines through, so the capture can see them.
  void SetUp() override { set_default_level(LogLevel::trace); }
  // Resetting the levels keeps the trace level from leaking into other tests.
  void TearDown() override { reset_log_levels(); }

  // The withdrawal's one DEBUG line, if any.
  std::vector<std::string> withdrawal_lines(const std::optional<std::filesystem::path>& socket) {
    // The capture covers only the withdrawal call, so announcement lines are not counted.
    LogCapture capture;
    // The 300ms limit keeps the silent-peer case short.
    run_sync(deregister_from_lattix(socket, 300ms));
    std::vector<std::string> out;
    for (const auto& l : capture.lines()) {
      if (l.target == kTarget) out.push_back(l.message);
    }
    return out;
  }
};

TEST_F(LattixRegistrationTest, AnnouncesAndWithdrawsWithTheirFixedIds) {
  TempDir dir;
  LattixApiPeer peer(dir.file("lattix.sock"));
  const auto announced = run_sync(announce_to_lattix(peer.socket_path(), "/run/k/kelvarn.sock"));
  EXPECT_EQ(announced.outcome, Outcome::Registered);
  // An empty list shows that a successful withdrawal writes nothing to this target.
  EXPECT_TRUE(withdrawal_lines(peer.socket_path()).empty());  // success is not logged

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The params must equal the payload built for the same own-socket path and dumped in the same
  // compact form.
  EXPECT_EQ(requests[0], R"({"id":1,"jsonrpc":"2.0","method":"vantid.announce","params":)" +
                             json::dump(build_registration_payload("/run/k/kelvarn.sock")) + "}");
  EXPECT_EQ(
      requests[1],
      R"({"id":2,"jsonrpc":"2.0","method":"lifecycle.deregister","params":{"name":"kelvarn"}})");
}

TEST_F(LattixRegistrationTest, MissingOrFailingOrchestrator) {
  TempDir dir;
  const auto missing = dir.file("missing.sock");
  const auto not_a_socket = dir.file("file.sock");
  { std::ofstream(not_a_socket) << "x"; }
  LattixApiPeer refusing(dir.file("refuse.sock"), LattixMode::refuse);
  LattixApiPeer silent(dir.file("hang.sock"), LattixMode::hang);

  const struct {
    std::optional<std::filesystem::path> socket;
    Outcome outcome;
    std::string error;       // a part of the failure's text
    std::string withdrawal;  // a part of the withdrawal's line
  } cases[] = {
      {std::nullopt, Outcome::NotAvailable, "",
       "LattixAPI socket not resolvable, skipping deregister"},
      {missing, Outcome::NotAvailable, "", "LattixAPI socket not found, skipping deregister"},
      {not_a_socket, Outcome::Failed,
       "ipc error (connect): ", "LattixAPI deregister connection failed: ipc error (connect): "},
      {refusing.socket_path(), Outcome::Failed, "LattixAPI registration vantid.announce: ",
       "LattixAPI deregister returned error: ipc error (jsonrpc_"},
      {silent.socket_path(), Outcome::Failed,
       "ipc error (read): LattixAPI registration vantid.announce: read timeout (300ms)",
       "LattixAPI deregister returned error: ipc error (read): LattixAPI deregistration "
       "lifecycle.deregister: read timeout (300ms)"},
  };
  // For each case the announcement runs first and the withdrawal second, against the same path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket ? c.socket->string() : "none");
    const auto announced = run_sync(announce_to_lattix(c.socket, "/s.sock", 300ms));
    EXPECT_EQ(announced.outcome, c.outcome);
    // An empty expected error marks the NotAvailable cases, where no error may be set.
    if (c.error.empty()) {
      EXPECT_FALSE(announced.error);
    } else {
      ASSERT_TRUE(announced.error);
      EXPECT_NE(announced.error->to_string().find(c.error), std::string::npos)
          << announced.error->to_string();
    }
    const auto lines = withdrawal_lines(c.socket);
    // Every case, success aside, yields exactly one withdrawal line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.withdrawal), std::string::npos) << lines[0];
  }
}

TEST_F(LattixRegistrationTest, AbsentSocketIsNamedInTheStartLine) {
  TempDir dir;
  const auto missing = dir.file("gone.sock");
  LogCapture capture;
  // The default limit applies here. The path is missing, so the call returns before any connect.
  run_sync(announce_to_lattix(missing, "/s.sock"));
  EXPECT_TRUE(
      capture.contains(LogLevel::debug, kTarget,
                       "LattixAPI socket not found at " + missing + ", running standalone"));
}

}  // namespace
}  // namespace kelvarn::core
