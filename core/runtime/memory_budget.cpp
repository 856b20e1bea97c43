#include "core/runtime/memory_budget.hpp"

#include <algorithm>
#include <limits>

#include "core/runtime/memory_limit.hpp"

namespace kelvarn::core {

MemoryBudget::Claim& MemoryBudget::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    size_ = std::exchange(other.size_, 0);
    exempt_ = std::exchange(other.exempt_, false);
  }
  return *this;
}

void MemoryBudget::Claim::end_exemption() {
  if (!exempt_) return;
  exempt_ = false;
  budget_->give_back(0, true);
}

void MemoryBudget::Claim::absorb(Claim&& other) {
  if (!other.budget_) return;
  if (!budget_) budget_ = other.budget_;
  size_ += std::exchange(other.size_, 0);
  if (std::exchange(other.exempt_, false)) budget_->give_back(0, true);
  other.budget_.reset();
}

void MemoryBudget::Claim::release() {
  if (budget_ && (size_ > 0 || exempt_)) budget_->give_back(size_, exempt_);
  size_ = 0;
  exempt_ = false;
}

const std::shared_ptr<MemoryBudget>& MemoryBudget::process() {
  static const std::shared_ptr<MemoryBudget> budget = [] {
    constexpr std::size_t kLimit = std::size_t{1} << 30;
    std::size_t limit = kLimit;
    if (const auto usable = usable_memory()) limit = std::min(limit, *usable / 4);
    return std::make_shared<MemoryBudget>(limit);
  }();
  return budget;
}

std::size_t MemoryBudget::used() const {
  LockGuard g(queue_.mutex());
  return used_;
}

asio::awaitable<void> MemoryBudget::grow(const std::shared_ptr<MemoryBudget>& budget,
                                         Claim& claim, std::size_t n,
                                         asio::cancellation_slot cancel) {
  if (n <= claim.size_) co_return;
  const std::size_t more = n - claim.size_;
  claim.budget_ = budget;
  {
    LockGuard g(budget->queue_.mutex());
    if (claim.exempt_ ||
        (budget->queue_.empty_locked() && budget->used_ + more <= budget->limit_)) {
      budget->used_ += more;
      claim.size_ = n;
      co_return;
    }
  }
  // A waiter's kind holds the bytes it asks for: a message grows by at most
  // a few MiB at a time.
  WaitQueue::Waiter w(static_cast<unsigned>(std::min<std::size_t>(
      more, std::numeric_limits<unsigned>::max())));
  if (cancel.is_connected()) {
    co_await budget->queue_.wait(w, cancel);
  } else {
    co_await budget->queue_.wait(w);
  }
  {
    LockGuard g(budget->queue_.mutex());
    if (budget->made_exempt_ == &w) {
      budget->made_exempt_ = nullptr;
      claim.exempt_ = true;
    }
  }
  claim.size_ += w.kind;
  if (claim.size_ < n) {  // only for more than a waiter can ask for at once
    grow_now(budget, claim, n);
  }
}

void MemoryBudget::grow_now(const std::shared_ptr<MemoryBudget>& budget, Claim& claim,
                            std::size_t n) {
  if (n <= claim.size_) return;
  claim.budget_ = budget;
  const std::size_t more = n - claim.size_;
  {
    LockGuard g(budget->queue_.mutex());
    budget->used_ += more;
  }
  claim.size_ = n;
}

bool MemoryBudget::grant(const WaitQueue::Waiter& w) {
  if (used_ + w.kind <= limit_) {
    used_ += w.kind;
    return true;
  }
  // Past the limit: the oldest waiter goes on regardless when no claim is
  // exempt, and its claim becomes the exempt one.
  if (exempt_held_) return false;
  exempt_held_ = true;
  made_exempt_ = &w;
  used_ += w.kind;
  return true;
}

void MemoryBudget::give_back(std::size_t n, bool exempt) {
  queue_.update([&]() KELVARN_REQUIRES(queue_.mutex()) {
    used_ -= n;
    if (exempt) exempt_held_ = false;
  });
}

}  // namespace kelvarn::core
