#include "core/runtime/memory_budget.hpp"

#include <algorithm>
#include <limits>
#include <vector>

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

std::size_t MemoryBudget::unwritten() const {
  LockGuard g(queue_.mutex());
  return answers_;
}

asio::awaitable<void> MemoryBudget::grow(const std::shared_ptr<MemoryBudget>& budget, Claim& claim,
                                         std::size_t n, asio::cancellation_slot cancel) {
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
  WaitQueue::Waiter w(
      static_cast<unsigned>(std::min<std::size_t>(more, std::numeric_limits<unsigned>::max())));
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
  // exempt, and its claim becomes the exempt one until it is given back.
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

// ------------------------------------------------------------ answers

std::shared_ptr<MemoryBudget::AnswerAccount> MemoryBudget::open_account(
    const std::shared_ptr<MemoryBudget>& budget, std::function<void(std::size_t)> evict) {
  auto account = std::make_shared<AnswerAccount>(budget, std::move(evict));
  LockGuard g(budget->queue_.mutex());
  budget->accounts_.insert(account.get());
  return account;
}

void MemoryBudget::close_account(AnswerAccount& account) {
  // Every AnswerBytes holds its account: nothing is unwritten any more.
  LockGuard g(queue_.mutex());
  accounts_.erase(&account);
}

void MemoryBudget::recount(AnswerAccount& account) {
  std::vector<std::pair<std::shared_ptr<AnswerAccount>, std::size_t>> evicted;
  queue_.update([&]() KELVARN_REQUIRES(queue_.mutex()) {
    const std::size_t unwritten = account.unwritten();
    const std::size_t counted = unwritten > free_answer_bytes_ ? unwritten - free_answer_bytes_ : 0;
    used_ = used_ - account.counted_ + counted;
    answers_ = answers_ - account.counted_ + counted;
    account.counted_ = counted;
    const std::size_t half = limit_ / 2;
    if (answers_ <= half) return;
    // Those evicted already are on their way out; the rest go largest first.
    std::size_t staying = answers_;
    std::vector<AnswerAccount*> candidates;
    for (AnswerAccount* a : accounts_) {
      if (a->evicted_) {
        staying -= a->counted_;
      } else if (a->counted_ > 0) {
        candidates.push_back(a);
      }
    }
    std::ranges::sort(candidates, std::ranges::greater{}, &AnswerAccount::counted_);
    for (AnswerAccount* a : candidates) {
      if (staying <= half) break;
      // An account whose last owner is letting go is closing anyway.
      auto held = a->weak_from_this().lock();
      if (!held) continue;
      a->evicted_ = true;
      staying -= a->counted_;
      evicted.emplace_back(std::move(held), a->unwritten());
    }
  });
  for (auto& [victim, bytes] : evicted) {
    if (victim->evict_) victim->evict_(bytes);
  }
}

void MemoryBudget::AnswerAccount::made(std::size_t n) {
  const std::size_t now = unwritten_.fetch_add(n, std::memory_order_relaxed) + n;
  if (now > budget_->free_answer_bytes_) budget_->recount(*this);
}

void MemoryBudget::AnswerAccount::written(std::size_t n) {
  const std::size_t before = unwritten_.fetch_sub(n, std::memory_order_relaxed);
  if (before > budget_->free_answer_bytes_) budget_->recount(*this);
}

MemoryBudget::AnswerBytes& MemoryBudget::AnswerBytes::operator=(AnswerBytes&& other) noexcept {
  if (this != &other) {
    release();
    account_ = std::move(other.account_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void MemoryBudget::AnswerBytes::absorb(AnswerBytes&& other) {
  if (!account_) account_ = std::move(other.account_);
  other.account_.reset();
  size_ += std::exchange(other.size_, 0);
}

void MemoryBudget::AnswerBytes::resize(std::size_t n) {
  if (account_ && n > size_) account_->made(n - size_);
  if (account_ && n < size_) account_->written(size_ - n);
  size_ = n;
}

}  // namespace kelvarn::core
