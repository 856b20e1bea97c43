#include "bin/server/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvarn::bin {

BackgroundTasks::BackgroundTasks() : process_ending_(std::make_shared<core::OneShotSignal>()) {}
BackgroundTasks::~BackgroundTasks() = default;

void BackgroundTasks::spawn(asio::io_context& io, asio::awaitable<void> task, EndHandler on_end) {
  auto ended = std::make_shared<core::OneShotSignal>();
  {
    std::lock_guard lock(m_);
    ended_.push_back(ended);
  }
  asio::co_spawn(io, std::move(task),
                 [ended, on_end = std::move(on_end)](std::exception_ptr failure) {
                   if (on_end) on_end(failure);
                   ended->set();
                 });
}

asio::awaitable<void> BackgroundTasks::end_all(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  process_ending_->set();
  std::vector<std::shared_ptr<core::OneShotSignal>> ended;
  {
    std::lock_guard lock(m_);
    ended = ended_;
  }
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(limit);
  for (const auto& signal : ended) {
    auto task_ended = signal->wait();
    auto expired = deadline.async_wait(asio::use_awaitable);
    const auto outcome = co_await (std::move(task_ended) || std::move(expired));
    if (outcome.index() == 1) break;
  }
}

IoPool::IoPool(std::size_t connection_loops) {
  const std::size_t loops = std::max<std::size_t>(connection_loops, 1) + 1;
  loops_.reserve(loops);
  for (std::size_t i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>(1));
}

IoPool::~IoPool() {
  for (auto& loop : loops_) loop->shut_down();
}

asio::any_io_executor IoPool::next() {
  const std::size_t turn = next_.fetch_add(1, std::memory_order_relaxed) % (loops_.size() - 1);
  return loops_[1 + turn]->get_executor();
}

}  // namespace kelvarn::bin
