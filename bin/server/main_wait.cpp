#include "bin/server/main_wait.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "bin/server/shutdown_signal.hpp"
#include "core/error.hpp"
#include "core/log_targets.hpp"
#include "core/runtime/deadline.hpp"
#include "core/runtime/first_of.hpp"

namespace kelvarn::bin {

namespace {

// How long the shutdown waits for the connections and the background tasks to
// end once they have been told to. A client that does not read, or a call to
// a peer that does not answer, holds the exit no longer than this.
constexpr std::chrono::milliseconds kShutdownGrace{2500};

}  // namespace

asio::awaitable<int> wait_for_stop(TcpTaskEnds* tcp_ends) {
  int status = 0;
  auto signalled = std::make_shared<std::atomic<bool>>(false);
  if (tcp_ends == nullptr) {
    auto waited = co_await wait_for_shutdown_signal(std::move(signalled));
    if (!waited)
      core::logs::service().error("Signal handler error: {}", waited.error().to_string());
  } else {
    std::optional<core::Result<void>> waited;
    std::optional<TcpTaskEnd> ended;
    auto signal_wait = core::store_into(wait_for_shutdown_signal(signalled), waited);
    auto task_end = core::store_into(tcp_ends->next(), ended);
    if (co_await core::first_of(std::move(signal_wait), std::move(task_end)) ==
        core::Ended::First) {
      if (!*waited)
        core::logs::service().error("Signal handler error: {}", waited->error().to_string());
    } else {
      status = 1;
      const TcpTaskEnd& end = *ended;
      if (end.failed) {
        if (end.server == TcpTaskEnd::Server::JsonRpc) {
          core::logs::service().error("JSON-RPC task failed: {}", end.failure);
        } else {
          core::logs::service().error("binrpc task failed: {}", end.failure);
        }
      }
    }
  }
  co_return status;
}

asio::awaitable<void> shut_down(const Runtime& runtime, UnixSocketServers& servers,
                                LifecycleManager& lifecycle, const ServiceFiles& files) {
  // 1. The Unix-socket listeners stop accepting, JSON-RPC first. The binary
  //    RPC's Unix-socket connections end with their listener, unanswered.
  if (servers.jsonrpc) servers.jsonrpc->stop();
  if (servers.binrpc) servers.binrpc->stop();
  // 2. The lifecycle stops: its state, the heartbeat, the withdrawals from
  //    LattixAPI and the discovery service.
  co_await lifecycle.stop();
  // 3. The socket files go (JSON-RPC first), then the links and the pid file.
  servers.jsonrpc.reset();
  servers.binrpc.reset();
  co_await remove_service_files(runtime.blocking, files);
  core::logs::service().info("Kelvarn service stopped");
  // 4. The TCP listeners, which served until now, stop accepting, and the
  //    gate admits nothing more.
  const auto& gate = runtime.connections->gate();
  runtime.background.end();
  gate->close();
  // 5. Every live connection stops reading: each ends once its executing
  //    requests are answered and its answers written.
  runtime.connections->stop_reading_all();
  // 6. The connections and the background tasks leave the gate, or the grace
  //    runs out. The process entry then stops the loops and destroys them,
  //    with whatever still runs.
  auto emptied = gate->wait_empty();
  (void)co_await core::before_deadline(std::chrono::steady_clock::now() + kShutdownGrace,
                                       std::move(emptied));
}

}  // namespace kelvarn::bin
