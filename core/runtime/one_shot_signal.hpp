#pragma once
// OneShotSignal: set once, never reset; coroutines wait for it. Safe to use
// from any thread.

#include <asio/awaitable.hpp>

#include "core/runtime/thread_annotations.hpp"
#include "core/runtime/wait_queue.hpp"

namespace kelvarn::core {

class OneShotSignal : private WaitQueue::Rule {
 public:
  OneShotSignal() = default;
  OneShotSignal(const OneShotSignal&) = delete;
  OneShotSignal& operator=(const OneShotSignal&) = delete;

  void set();
  bool is_set() const;
  // Completes once the signal is set (true), or when the waiting operation is
  // cancelled first (false).
  asio::awaitable<bool> wait();

 private:
  bool grant(const WaitQueue::Waiter& w) KELVARN_REQUIRES(queue_.mutex()) override;

  bool set_ KELVARN_GUARDED_BY(queue_.mutex()) = false;
  WaitQueue queue_{*this};
};

}  // namespace kelvarn::core
