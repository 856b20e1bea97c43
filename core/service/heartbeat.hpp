#pragma once
// The heartbeat: at a fixed interval the service tells the discovery service
// that it is alive. A failed request is retried after growing delays; failed
// cycles are counted, with a warning once the service looks degraded and an
// end of the task once the failure limit is reached. The task changes
// nothing outside itself.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/runtime/one_shot_signal.hpp"

namespace kelvarn::core {

struct HeartbeatSettings {
  std::chrono::milliseconds interval{60'000};  // never zero here
  std::vector<std::chrono::milliseconds> retry_delays{
      std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(60),
      std::chrono::seconds(120)};
  std::uint32_t degraded_threshold = 3;
  std::uint32_t max_failures = 10;
};

// One heartbeat request.
using HeartbeatSend = std::function<asio::awaitable<Result<void>>()>;

// The task's body. The first heartbeat goes out at once, then one per
// interval; ticks missed while a cycle ran long follow back to back. Ends
// after the failure limit, or as soon as `stop` is set: whatever it is
// waiting for (a tick, a request, a retry delay) is abandoned then. Logs
// under kelvarn_core::service::lifecycle.
asio::awaitable<void> heartbeat_loop(HeartbeatSend send, HeartbeatSettings settings,
                                     std::shared_ptr<OneShotSignal> stop);

}  // namespace kelvarn::core
