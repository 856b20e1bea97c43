#include "core/runtime/memory_budget.hpp"

#include <sched.h>

#include <algorithm>
#include <limits>
#include <thread>

#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include "core/runtime/memory_limit.hpp"

namespace kelvarn::core {
namespace {

// The large answer made on one loop at a time.
class LoopLargeAnswer final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit LoopLargeAnswer(asio::execution_context& loop) : service(loop) {}
  AsyncSemaphore place{1};

 private:
  void shutdown() override {}
};

asio::execution_context::id LoopLargeAnswer::id;

}  // namespace

// The three queues of the gate. Requests expected to answer small go first,
// oldest first: they hold their connection's free bytes at most. Those
// expected to answer large wait newest and oldest in turn, so a newcomer is
// not held behind a crowd that a flood left waiting, each for room and for a
// place among those that run. Batches whose gathered answers drain only when
// they end wait apart, oldest first, and the oldest may pass a closed gate.
class MemoryBudget::StartGate {
 public:
  explicit StartGate(MemoryBudget& budget)
      : small(budget), large(budget), batches(budget) {}

  class SmallStarts final : public WaitQueue::Rule {
   public:
    explicit SmallStarts(MemoryBudget& b) : budget(b) {}
    bool grant(const WaitQueue::Waiter&) override { return !budget.over_half(); }
    MemoryBudget& budget;
    WaitQueue queue{*this};
  };

  class LargeStarts final : public WaitQueue::Rule {
   public:
    explicit LargeStarts(MemoryBudget& b) : budget(b) {}
    bool grant(const WaitQueue::Waiter&) override {
      return !budget.over_half() && budget.take_large_start();
    }
    MemoryBudget& budget;
    WaitQueue queue{*this, WaitQueue::Order::Alternating};
  };

  class Batches final : public WaitQueue::Rule {
   public:
    explicit Batches(MemoryBudget& b) : budget(b) {}
    bool grant(const WaitQueue::Waiter& w) KELVARN_REQUIRES(queue.mutex()) override {
      if (!budget.over_half()) return true;
      if (exempt_held) return false;
      exempt_held = true;
      made_exempt = &w;
      return true;
    }
    MemoryBudget& budget;
    bool exempt_held KELVARN_GUARDED_BY(queue.mutex()) = false;
    // Granted as exempt, not yet resumed.
    const WaitQueue::Waiter* made_exempt KELVARN_GUARDED_BY(queue.mutex()) = nullptr;
    WaitQueue queue{*this};
  };

  // Lets waiters go while the gate is open, small answers first.
  void open() {
    small.queue.update([] {});
    large.queue.update([] {});
    batches.queue.update([] {});
  }

  SmallStarts small;
  LargeStarts large;
  Batches batches;
};

MemoryBudget::MemoryBudget(std::size_t limit, std::size_t free_answer_bytes,
                           std::chrono::milliseconds write_stall, std::size_t large_starts)
    : limit_(limit),
      free_answer_bytes_(free_answer_bytes),
      write_stall_(write_stall),
      start_reserve_(std::max<std::size_t>(1, std::min(kMaxStartReserve, limit / 64))),
      // The reserves of the large answers that run fill a quarter of the
      // budget at most, so that they alone never close the gate.
      large_starts_(std::clamp<std::size_t>(large_starts, 1,
                                            std::max<std::size_t>(1, limit / 4 / start_reserve_))),
      gate_(std::make_unique<StartGate>(*this)) {}

std::size_t MemoryBudget::cores() {
  // The cores the process may run on, which its CPU affinity may make fewer
  // than the machine has.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

MemoryBudget::~MemoryBudget() = default;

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

bool MemoryBudget::taker_waits() const {
  LockGuard g(queue_.mutex());
  return !queue_.empty_locked();
}

std::size_t MemoryBudget::stalled() const {
  LockGuard g(queue_.mutex());
  std::size_t n = 0;
  for (const AnswerAccount* a : accounts_) {
    n += !a->evicted() && a->stalled_.load(std::memory_order_relaxed);
  }
  return n;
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
  // Connections that hold memory and do not read make room first.
  budget->evict_stalled(more);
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

// ------------------------------------------------------------ the gate

asio::awaitable<MemoryBudget::StartPass> MemoryBudget::may_start(
    const std::shared_ptr<MemoryBudget>& budget, Starting starting, asio::cancellation_slot cancel,
    AsyncSemaphore::Permit on_loop) {
  const bool large = starting == Starting::LargeAnswer;
  // A large answer may wait twice, for its loop's place and at the gate: the
  // caller's cancellation is relayed to both, and one that comes between
  // them (while the place is handed over) is not lost.
  asio::cancellation_signal relay;
  bool cancelled = false;
  struct Unrelay {
    asio::cancellation_slot slot;
    ~Unrelay() {
      if (slot.is_connected()) slot.clear();
    }
  } unrelay;
  if (large && !on_loop.owns() && cancel.is_connected()) {
    cancel.assign([&relay, &cancelled](asio::cancellation_type type) {
      cancelled = true;
      relay.emit(type);
    });
    unrelay.slot = std::exchange(cancel, relay.slot());
  }
  if (large) {
    // The loop's place first: a request that waits for it holds nothing.
    if (!on_loop.owns()) {
      on_loop = co_await large_answer_place(cancel);
      if (cancelled) throw asio::system_error(asio::error::operation_aborted);
    }
    if (!budget->gate_closed() && budget->large_waiting_.load() == 0 &&
        budget->take_large_start()) {
      co_return StartPass(budget, StartPass::Kind::Large, std::move(on_loop));
    }
  } else if (!budget->gate_closed()) {
    co_return StartPass{};
  }
  // Connections that do not read their answers make room first.
  budget->evict_stalled();
  StartGate& gate = *budget->gate_;
  const bool gathered = starting == Starting::GatheredBatch;
  WaitQueue& queue = gathered ? gate.batches.queue
                     : large  ? gate.large.queue
                              : gate.small.queue;
  WaitQueue::Waiter w;
  // Large answers that wait do not close the gate to the others: they may
  // wait only for a place among those that run.
  std::atomic<std::size_t>& waiting = large ? budget->large_waiting_ : budget->waiting_;
  waiting.fetch_add(1);
  struct Left {
    std::atomic<std::size_t>& waiting;
    ~Left() { waiting.fetch_sub(1); }
  } left{waiting};
  if (cancel.is_connected()) {
    co_await queue.wait(w, cancel);
  } else {
    co_await queue.wait(w);
  }
  if (large) co_return StartPass(budget, StartPass::Kind::Large, std::move(on_loop));
  if (!gathered) co_return StartPass{};
  bool exempt = false;
  {
    LockGuard g(gate.batches.queue.mutex());
    if (gate.batches.made_exempt == &w) {
      gate.batches.made_exempt = nullptr;
      exempt = true;
    }
  }
  co_return exempt ? StartPass(budget, StartPass::Kind::Gathered) : StartPass{};
}

asio::awaitable<AsyncSemaphore::Permit> MemoryBudget::large_answer_place(
    asio::cancellation_slot cancel) {
  auto& loop = asio::use_service<LoopLargeAnswer>(
      asio::query(co_await asio::this_coro::executor, asio::execution::context));
  if (cancel.is_connected()) co_return co_await loop.place.acquire(cancel);
  co_return co_await loop.place.acquire();
}

void MemoryBudget::open_gate() {
  if ((waiting_.load() == 0 && large_waiting_.load() == 0) || over_half()) return;
  gate_->open();
}

bool MemoryBudget::take_large_start() {
  std::size_t running = large_running_.load();
  do {
    if (running >= large_starts_) return false;
  } while (!large_running_.compare_exchange_weak(running, running + 1));
  reserved_.fetch_add(start_reserve_);
  return true;
}

MemoryBudget::StartPass& MemoryBudget::StartPass::operator=(StartPass&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    kind_ = std::exchange(other.kind_, Kind::None);
    aside_ = std::exchange(other.aside_, false);
    on_loop_ = std::move(other.on_loop_);
  }
  return *this;
}

void MemoryBudget::StartPass::step_aside() {
  if (kind_ != Kind::Large || aside_) return;
  aside_ = true;
  budget_->reserved_.fetch_sub(budget_->start_reserve_);
  budget_->open_gate();
}

void MemoryBudget::StartPass::step_in() {
  if (kind_ != Kind::Large || !aside_) return;
  aside_ = false;
  budget_->reserved_.fetch_add(budget_->start_reserve_);
}

void MemoryBudget::StartPass::release() {
  const Kind kind = std::exchange(kind_, Kind::None);
  const bool aside = std::exchange(aside_, false);
  on_loop_.release();
  if (kind == Kind::None || !budget_) return;
  StartGate& gate = *budget_->gate_;
  if (kind == Kind::Large) {
    budget_->large_running_.fetch_sub(1);
    if (!aside) budget_->reserved_.fetch_sub(budget_->start_reserve_);
    budget_->open_gate();
  } else {
    gate.batches.queue.update([&]() KELVARN_REQUIRES(gate.batches.queue.mutex()) {
      gate.batches.exempt_held = false;
    });
  }
}

// ------------------------------------------------------------ answers

std::shared_ptr<MemoryBudget::AnswerAccount> MemoryBudget::open_account(
    const std::shared_ptr<MemoryBudget>& budget, Evictor evict) {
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

void MemoryBudget::recount(AnswerAccount& account, bool evict) {
  AnswerAccount* evicted = nullptr;
  queue_.update([&]() KELVARN_REQUIRES(queue_.mutex()) {
    const std::size_t unwritten = account.unwritten();
    const std::size_t counted = unwritten > free_answer_bytes_ ? unwritten - free_answer_bytes_ : 0;
    used_ = used_ - account.counted_ + counted;
    answers_ = answers_ - account.counted_ + counted;
    answers_now_.store(answers_);
    account.counted_ = counted;
    if (evict) evicted = choose_evicted_locked();
  });
  run_evictors(evicted);
  open_gate();
}

void MemoryBudget::run_evictors(AnswerAccount* list) {
  while (list != nullptr) {
    AnswerAccount* victim = std::exchange(list, list->next_evicted_);
    victim->next_evicted_ = nullptr;
    std::shared_ptr<AnswerAccount> held = std::move(victim->evicting_);
    if (!held->evict_) continue;
    Eviction eviction{held->unwritten(), 0};
    if (held->evicted_for_input_) eviction.input = held->held_input_.load(std::memory_order_relaxed);
    held->evict_(eviction);
  }
}

MemoryBudget::AnswerAccount* MemoryBudget::choose_evicted_locked(std::size_t wanted) {
  // Only answers left unread weigh: what the gate set aside for large
  // answers being made goes back on its own as they are made.
  const std::size_t half = limit_ / 2;
  // A message that waits already wants its room as much as one that is
  // about to: a connection whose writes stall after it began to wait makes
  // room for it all the same.
  if (const WaitQueue::Waiter* oldest = queue_.oldest_locked()) {
    wanted = std::max<std::size_t>(wanted, oldest->kind);
  }
  if (answers_ <= half && used_ + wanted <= limit_) return nullptr;
  // Those evicted already count until their bytes are freed, but they are
  // on their way out; the rest go largest first, and only those whose
  // writes have stalled: a client that reads frees its bytes itself.
  const auto weight = [](const AnswerAccount& a) {
    return a.counted_ + a.held_input_.load(std::memory_order_relaxed);
  };
  std::size_t answers = answers_;
  std::size_t used = used_;
  for (const AnswerAccount* a : accounts_) {
    if (!a->evicted()) continue;
    answers -= a->counted_;
    used -= std::min(used, weight(*a));
  }
  AnswerAccount* chosen = nullptr;
  AnswerAccount** last = &chosen;
  while (answers > half || used + wanted > limit_) {
    AnswerAccount* largest = nullptr;
    for (AnswerAccount* a : accounts_) {
      if (a->evicted() || weight(*a) == 0 || !a->stalled_.load(std::memory_order_relaxed)) {
        continue;
      }
      if (largest == nullptr || weight(*a) > weight(*largest)) largest = a;
    }
    if (largest == nullptr) break;
    largest->evicted_.store(true, std::memory_order_relaxed);
    largest->evicted_for_input_ = answers <= half;
    answers -= largest->counted_;
    used -= std::min(used, weight(*largest));
    // An account whose last owner is letting go is closing anyway.
    largest->evicting_ = largest->weak_from_this().lock();
    if (!largest->evicting_) continue;
    *last = largest;
    last = &largest->next_evicted_;
  }
  return chosen;
}

void MemoryBudget::AnswerAccount::made(std::size_t n) {
  const std::size_t now = unwritten_.fetch_add(n, std::memory_order_relaxed) + n;
  if (now > budget_->free_answer_bytes_) budget_->recount(*this, true);
}

void MemoryBudget::AnswerAccount::written(std::size_t n) {
  const std::size_t before = unwritten_.fetch_sub(n, std::memory_order_relaxed);
  if (before > budget_->free_answer_bytes_) budget_->recount(*this, false);
}

void MemoryBudget::AnswerAccount::write_stalled() {
  stalled_.store(true, std::memory_order_relaxed);
  // Each time a stalled write looks again: the budget may need the room now.
  if (unwritten() > budget_->free_answer_bytes_ || held_input_.load(std::memory_order_relaxed) > 0) {
    budget_->evict_stalled();
  }
}

void MemoryBudget::evict_stalled(std::size_t wanted) {
  AnswerAccount* evicted = nullptr;
  {
    LockGuard g(queue_.mutex());
    evicted = choose_evicted_locked(wanted);
  }
  run_evictors(evicted);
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
