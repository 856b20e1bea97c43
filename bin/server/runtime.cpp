#include "bin/server/runtime.hpp"

#include <asio/co_spawn.hpp>

#include "api/net/listener.hpp"

namespace kelvarn::bin {

BackgroundTasks::BackgroundTasks(std::shared_ptr<core::Gate> gate)
    : gate_(std::move(gate)), process_ending_(std::make_shared<core::OneShotSignal>()) {}

void BackgroundTasks::spawn(asio::io_context& io, asio::awaitable<void> task, EndHandler on_end) {
  auto inside = gate_->try_enter();
  if (!inside) return;
  auto holder = std::make_shared<core::Gate::Holder>(std::move(*inside));
  asio::co_spawn(io, std::move(task),
                 [holder = std::move(holder), on_end = std::move(on_end)](std::exception_ptr failure) {
                   if (on_end) on_end(failure);
                 });
}

IoPool::IoPool(std::size_t connection_loops) {
  const std::size_t loops = std::max<std::size_t>(connection_loops, 1) + 1;
  loops_.reserve(loops);
  for (std::size_t i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>(1));
}

IoPool::~IoPool() {
  // Shutting a loop down destroys what waits on it, which may post to a loop
  // shut down before (a lock released, a coroutine's frame handed back to
  // its own loop to be destroyed): a few rounds destroy what such posts left,
  // so that nothing of one loop outlives another.
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    for (auto& loop : loops_) loop->shut_down();
  }
}

asio::any_io_executor IoPool::next() {
  const std::size_t turn = next_.fetch_add(1, std::memory_order_relaxed) % (loops_.size() - 1);
  return loops_[1 + turn]->get_executor();
}

void share_connections(api::net::ConnectionSettings& settings, IoPool& loops,
                       std::shared_ptr<api::net::ConnectionRegistry> connections) {
  settings.connection_executor = [&loops] { return loops.next(); };
  settings.connections = std::move(connections);
}

}  // namespace kelvarn::bin
