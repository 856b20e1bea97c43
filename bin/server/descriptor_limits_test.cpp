// The connection caps within the descriptor limit.

#include "bin/server/descriptor_limits.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>

namespace kelvarn::bin {
namespace {

// Counts like caps_within does: the two TCP caps are added only with tcp_on.
std::uint64_t sum(const ConnectionCaps& c, bool tcp_on) {
  return (tcp_on ? c.jsonrpc_tcp + c.binrpc_tcp : 0) + c.binrpc_uds + c.jsonrpc_uds +
         c.jsonrpc_uds_waiting;
}

TEST(DescriptorLimits, CapsAreKeptWhenTheyFitAndLoweredInProportionWhenNot) {
  // The default caps sum to 4352 with TCP and 2304 without, so limits of 4608 and 2560 fit exactly
  // and one descriptor less must lower them.
  const ConnectionCaps wanted;
  const struct {
    std::uint64_t limit;
    bool tcp_on;
    bool kept;
  } cases[] = {
      {1'048'576, true, true},
      {sum(wanted, true) + kReservedDescriptors, true, true},
      {sum(wanted, true) + kReservedDescriptors - 1, true, false},
      {1024, true, false},
      {1024, false, false},
      {sum(wanted, false) + kReservedDescriptors, false, true},
      {100, true, false},  // below the reserve: one of each
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const ConnectionCaps got = caps_within(wanted, c.limit, c.tcp_on);
    EXPECT_EQ(got == wanted, c.kept);
    if (c.kept) continue;
    // Below the reserve the room is 0 and the floor of one per cap exceeds it, so the sum is
    // checked only above the reserve.
    if (c.limit > kReservedDescriptors) {
      EXPECT_LE(sum(got, c.tcp_on), c.limit - kReservedDescriptors);
    }
    EXPECT_GE(got.jsonrpc_uds, 1u);
    EXPECT_GE(got.binrpc_uds, 1u);
    // Both caps are scaled by the same room/total factor, so the smaller one stays at or below the
    // larger after flooring.
    EXPECT_LE(got.jsonrpc_uds, got.jsonrpc_uds_waiting);  // the proportions stand
    if (!c.tcp_on) {
      EXPECT_EQ(got.jsonrpc_tcp, wanted.jsonrpc_tcp);  // not counted
    }
  }
}

TEST(DescriptorLimits, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // This changes the test process's own limit; the returned value must equal the soft limit
  // getrlimit then reports.
  const std::uint64_t raised = raise_descriptor_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, after.rlim_max);
  EXPECT_EQ(raised, after.rlim_cur);
}

}  // namespace
}  // namespace kelvarn::bin
