#pragma once
// MemoryBudget: the bytes of buffered input and queued answers that all the
// service's connections share. A taker that finds too little left waits, in
// arrival order, until memory is given back. When the oldest waiter cannot
// be served within the limit and no claim is exempt from it, its claim
// becomes exempt: it takes what it needs, now and as it grows, until it is
// given back. So one partly read message can always complete, the budget
// never deadlocks, and the total stays within the limit plus one message.
// Safe to use from any thread; waiters are reclaimed at their loop's
// shutdown like every wait on the house's queues.

#include <cstddef>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include "core/runtime/thread_annotations.hpp"
#include "core/runtime/wait_queue.hpp"

namespace kelvarn::core {

class MemoryBudget : private WaitQueue::Rule {
 public:
  // Bytes held from a budget, given back when destroyed or released.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept
        : budget_(std::move(other.budget_)),
          size_(std::exchange(other.size_, 0)),
          exempt_(std::exchange(other.exempt_, false)) {}
    Claim& operator=(Claim&& other) noexcept;
    ~Claim() { release(); }

    std::size_t size() const { return size_; }
    void release();
    // Keeps the bytes but no longer passes the limit: the message it was
    // exempt for is read whole, so the next oldest waiter may pass instead.
    void end_exemption();
    // Takes over what `other` (of the same budget, or empty) holds.
    void absorb(Claim&& other);

   private:
    friend class MemoryBudget;
    std::shared_ptr<MemoryBudget> budget_;
    std::size_t size_ = 0;
    bool exempt_ = false;  // exempt from the limit until given back
  };

  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // The process's budget: 1 GiB, or a quarter of the physical memory (or of
  // the control group's limit, when that is less) when that is less.
  static const std::shared_ptr<MemoryBudget>& process();

  // Grows `claim` (of this budget, or empty) to `n` bytes, waiting while too
  // little is left. Throws asio::system_error(operation_aborted) when the
  // waiting operation is cancelled first, or `cancel` when it is connected.
  static asio::awaitable<void> grow(const std::shared_ptr<MemoryBudget>& budget, Claim& claim,
                                    std::size_t n, asio::cancellation_slot cancel = {});
  // Grows `claim` to `n` bytes at once, past the limit if need be: for
  // memory that is taken already (an answer made), which then holds back
  // those that wait to read.
  static void grow_now(const std::shared_ptr<MemoryBudget>& budget, Claim& claim, std::size_t n);

  std::size_t limit() const { return limit_; }
  std::size_t used() const;

 private:
  bool grant(const WaitQueue::Waiter& w) KELVARN_REQUIRES(queue_.mutex()) override;
  void give_back(std::size_t n, bool exempt);

  const std::size_t limit_;
  std::size_t used_ KELVARN_GUARDED_BY(queue_.mutex()) = 0;
  // A claim is exempt from the limit.
  bool exempt_held_ KELVARN_GUARDED_BY(queue_.mutex()) = false;
  // Granted as exempt, not yet resumed.
  const WaitQueue::Waiter* made_exempt_ KELVARN_GUARDED_BY(queue_.mutex()) = nullptr;
  WaitQueue queue_{*this};
};

}  // namespace kelvarn::core
