/*
 * Raises the process's open-file soft limit as far as the kernel lets it, and scales the
 * connection caps down so that their sum fits in that limit minus the reserve.
 */
#include "bin/server/descriptor_limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <array>

namespace kelvarn::bin {

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  // A failed getrlimit yields 1024 in place of a limit.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (raised.rlim_cur == RLIM_INFINITY) {
      // The kernel refuses an unlimited soft limit; its own ceiling is
      // fs.nr_open.
      std::ifstream nr_open("/proc/sys/fs/nr_open");
      rlim_t ceiling = 0;
      // The ceiling replaces the infinite value only when it was read and exceeds the current soft
      // limit; otherwise setrlimit gets the infinite value.
      if (nr_open >> ceiling && ceiling > limit.rlim_cur) raised.rlim_cur = ceiling;
    }
    // limit changes only on success, so a refused raise returns the old soft limit.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

ConnectionCaps caps_within(ConnectionCaps wanted, std::uint64_t limit, bool tcp_on) {
  std::array<std::size_t*, 5> caps = {&wanted.jsonrpc_tcp, &wanted.binrpc_tcp, &wanted.binrpc_uds,
                                      &wanted.jsonrpc_uds, &wanted.jsonrpc_uds_waiting};
  // Entries 0 and 1 are the TCP caps; with TCP off the loops start at 2, so those two caps are
  // neither counted nor lowered.
  const std::size_t counted_from = tcp_on ? 0 : 2;
  std::uint64_t total = 0;
  for (std::size_t k = counted_from; k < caps.size(); ++k) total += *caps[k];
  // A limit at or below the reserve leaves no room, and every counted cap then becomes 1.
  const std::uint64_t room = limit > kReservedDescriptors ? limit - kReservedDescriptors : 0;
  if (total <= room) return wanted;
  // Each cap becomes cap*room/total, floored: with limit 1024 and TCP on, room is 768 and total
  // 4352, so the 1024 caps become 180 and jsonrpc_uds becomes 45, summing to 765.
  for (std::size_t k = counted_from; k < caps.size(); ++k) {
    *caps[k] = static_cast<std::size_t>(std::max<std::uint64_t>(1, *caps[k] * room / total));
  }
  return wanted;
}

}  // namespace kelvarn::bin
