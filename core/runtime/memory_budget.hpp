#pragma once
// MemoryBudget: the bytes that all the service's connections hold for their
// requests: buffered input, parsed requests, and answers not yet written.
//
// Input: a taker that finds too little left waits, in arrival order, until
// memory is given back. When the oldest waiter cannot be served within the
// limit and no claim is exempt from it, its claim becomes exempt: it takes
// what it needs, now and as it grows, until it is given back. Only then can
// another claim become exempt. So one partly read message can always
// complete, the budget never deadlocks, and the total stays within the limit
// plus one message.
//
// Answers: each connection keeps an account of the answers it has made and
// not yet written. They are made already, so they are counted at once, past
// the limit if need be, and hold back those that wait to read. They count
// until their bytes are freed, an evicted connection's included.
//
// The gate: while unwritten answers, with what large answers being made have
// set aside, hold more than half the limit, no request starts (see
// may_start). Requests expected to answer within a connection's free bytes
// set nothing aside, and go first when it opens, so that a flood of large
// answers does not hold small requests behind it. Those expected to answer
// more pass the gate even when it is open, and only so many run at once:
// one per core, and one per loop. Making a large answer takes its loop a
// while, and a crowd of them would hold the loop's other connections (and
// the small requests of every loop, at the gate) behind them. A
// batch whose gathered answers can drain only once it ends waits apart, and
// the oldest of those may go on, as the oldest message may with input, so
// the gate never deadlocks.
//
// Eviction: when unwritten answers hold more than half the limit, the
// connections whose writes have stalled (the socket has taken no byte for
// kWriteStall) are closed, those with the most unwritten bytes first, until
// the others hold no more than half; what the gate set aside does not
// weigh. So are they when input must wait while they hold input whose
// answers they leave unread. A client that reads is never chosen.
//
// Safe to use from any thread; waiters are reclaimed at their loop's
// shutdown like every wait on the house's queues.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include "core/runtime/async_semaphore.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/runtime/wait_queue.hpp"

namespace kelvarn::core {

class MemoryBudget final : private WaitQueue::Rule {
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
    // Gives the bytes back; an exemption ends with them.
    void release();

   private:
    friend class MemoryBudget;
    std::shared_ptr<MemoryBudget> budget_;
    std::size_t size_ = 0;
    bool exempt_ = false;  // exempt from the limit until given back
  };

  class AnswerAccount;
  class AnswerBytes;
  class StartPass;

  // A connection's first answer bytes of this size ride free: answers that
  // fit are written without touching the budget, as small messages are read.
  static constexpr std::size_t kFreeAnswerBytes = std::size_t{64} * 1024;
  // How long a write may wait on a socket that takes no byte before its
  // connection can be evicted: a client that reads, however slowly, takes
  // bytes well within it.
  static constexpr std::chrono::milliseconds kWriteStall{500};
  // What the gate sets aside for a request expected to answer large while
  // its answer is being made: as the gate opens, such requests go a few at
  // a time instead of all at once, so the answers they make overshoot it
  // little. As much as one large answer (16 MiB, the longest gathered
  // answer), but no more than a 64th of the budget, so that half of it
  // always lets some through. It is not set aside while the request waits
  // on the ledger (StartPass::step_aside).
  static constexpr std::size_t kMaxStartReserve = std::size_t{16} << 20;
  std::size_t start_reserve() const { return start_reserve_; }

  explicit MemoryBudget(std::size_t limit, std::size_t free_answer_bytes = kFreeAnswerBytes,
                        std::chrono::milliseconds write_stall = kWriteStall,
                        std::size_t large_starts = cores());
  ~MemoryBudget();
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
  // memory that is taken already, which then holds back those that wait.
  static void grow_now(const std::shared_ptr<MemoryBudget>& budget, Claim& claim, std::size_t n);

  // Why the budget closes a connection, and what it held.
  struct Eviction {
    std::size_t unwritten = 0;  // its unwritten answer bytes
    // The input it held while its answers went unread, when that input was
    // needed for another message (zero when answers needed the room).
    std::size_t input = 0;
  };
  using Evictor = std::function<void(const Eviction&)>;

  // Opens the account of one connection's unwritten answers. `evict` is
  // called at most once, from any thread, when the budget closes the
  // connection; it must not block.
  static std::shared_ptr<AnswerAccount> open_account(const std::shared_ptr<MemoryBudget>& budget,
                                                     Evictor evict);

  // What waits at the gate.
  enum class Starting : std::uint8_t {
    // A request expected to answer within a connection's free bytes: these
    // go first, oldest first.
    SmallAnswer,
    // Any other request: it waits while another such runs on its loop, or
    // large_starts() run in all, even with the gate open; these go newest
    // and oldest in turn.
    LargeAnswer,
    // A batch whose answers gather whole and hold bytes already: it waits
    // apart, and the oldest such batch goes on regardless, with a pass that
    // lets its members through until the pass is released (the batch ends).
    GatheredBatch,
  };
  // Waits until a request may start: at once while unwritten answers hold
  // no more than half the limit and no one waits (and, for a large answer,
  // while no other runs on the caller's loop, and fewer than large_starts()
  // in all). Throws asio::system_error(operation_aborted) when cancelled
  // first.
  // A large answer's place on its loop is taken first, unless given in
  // `on_loop` (see large_answer_place).
  static asio::awaitable<StartPass> may_start(const std::shared_ptr<MemoryBudget>& budget,
                                              Starting starting,
                                              asio::cancellation_slot cancel = {},
                                              AsyncSemaphore::Permit on_loop = {});
  // The place on the caller's loop that a request expected to answer large
  // holds from before it passes the gate until its answer is made: one at a
  // time on each loop. Waiting for it holds nothing, so a caller that has
  // other places to take for the request takes this one first. Throws
  // asio::system_error(operation_aborted) when cancelled first.
  static asio::awaitable<AsyncSemaphore::Permit> large_answer_place(
      asio::cancellation_slot cancel = {});
  // Whether a request would wait at the gate now. A request expected to
  // answer large goes to may_start whatever this says.
  bool gate_closed() const {
    return waiting_.load() > 0 || over_half();
  }
  // Whether a request of `starting` must go to may_start: it answers large,
  // or the gate is closed. Cheap: a small one that need not does not.
  bool must_start_at_gate(Starting starting) const {
    return starting == Starting::LargeAnswer || gate_closed();
  }
  // How many requests wait at the gate now, but those expected to answer
  // large.
  std::size_t waiting_at_gate() const { return waiting_.load(); }
  // How many requests expected to answer large may run at once.
  std::size_t large_starts() const { return large_starts_; }
  // One per core the process may run on.
  static std::size_t cores();

  std::size_t limit() const { return limit_; }
  std::size_t used() const;
  // The bytes of unwritten answers counted in the budget.
  std::size_t unwritten() const;
  // What tests wait for before they act: whether a taker waits for memory
  // now, and how many connections not evicted have their writes stalled.
  bool taker_waits() const;
  std::size_t stalled() const;

 private:
  class StartGate;

  bool grant(const WaitQueue::Waiter& w) KELVARN_REQUIRES(queue_.mutex()) override;
  void give_back(std::size_t n, bool exempt);
  // Brings what the budget counts of `account` in line with its unwritten
  // bytes; with `evict`, evicts when answers hold more than half the limit.
  // Without, it allocates nothing and closes nothing: fit for destructors.
  void recount(AnswerAccount& account, bool evict);
  // Chooses stalled connections to evict, largest first, until the others'
  // unwritten answers hold no more than half the limit and what all hold,
  // with `wanted` more (or what the oldest waiting message asks, when that
  // is more), fits the limit: a list linked through next_evicted_.
  // Allocates nothing.
  AnswerAccount* choose_evicted_locked(std::size_t wanted = 0) KELVARN_REQUIRES(queue_.mutex());
  // Runs the evictors of a list that choose_evicted_locked returned.
  static void run_evictors(AnswerAccount* list);
  // Evicts what choose_evicted_locked chooses.
  void evict_stalled(std::size_t wanted = 0);
  void close_account(AnswerAccount& account);
  // Whether unwritten answers, with what the gate has set aside for the
  // large answers being made, hold more than half the limit.
  bool over_half() const {
    return answers_now_.load() + reserved_.load() > limit_ / 2;
  }
  // Lets the gate's waiters go on if it has opened.
  void open_gate();
  // Takes a place among the large answers that run, with its reserve: false
  // when large_starts_ run already.
  bool take_large_start();

  const std::size_t limit_;
  const std::size_t free_answer_bytes_;
  const std::chrono::milliseconds write_stall_;
  const std::size_t start_reserve_;
  const std::size_t large_starts_;
  std::size_t used_ KELVARN_GUARDED_BY(queue_.mutex()) = 0;
  std::size_t answers_ KELVARN_GUARDED_BY(queue_.mutex()) = 0;
  // A claim is exempt from the limit.
  bool exempt_held_ KELVARN_GUARDED_BY(queue_.mutex()) = false;
  // Granted as exempt, not yet resumed.
  const WaitQueue::Waiter* made_exempt_ KELVARN_GUARDED_BY(queue_.mutex()) = nullptr;
  std::unordered_set<AnswerAccount*> accounts_ KELVARN_GUARDED_BY(queue_.mutex());
  WaitQueue queue_{*this};
  // answers_, for the gate, which reads it without the mutex.
  std::atomic<std::size_t> answers_now_{0};
  // What the gate has set aside for the large answers being made.
  std::atomic<std::size_t> reserved_{0};
  // Requests waiting at the gate. These three are sequentially consistent:
  // a request that counts itself waiting and then finds the gate closed, and
  // a recount that lowers the answers and then finds no one waiting, cannot
  // both miss the other.
  std::atomic<std::size_t> waiting_{0};
  // Requests expected to answer large that run, and that wait.
  std::atomic<std::size_t> large_running_{0};
  std::atomic<std::size_t> large_waiting_{0};
  std::unique_ptr<StartGate> gate_;
};

// What a request expected to answer large holds until its answer is made
// (a place among those that run, and the memory set aside for its answer),
// or a gathered batch until it ends; nothing for any other request.
class MemoryBudget::StartPass {
 public:
  StartPass() = default;
  StartPass(StartPass&& other) noexcept
      : budget_(std::move(other.budget_)),
        kind_(std::exchange(other.kind_, Kind::None)),
        aside_(std::exchange(other.aside_, false)),
        on_loop_(std::move(other.on_loop_)) {}
  StartPass& operator=(StartPass&& other) noexcept;
  ~StartPass() { release(); }

  // Whether this pass lets a gathered batch's members through.
  bool gathered() const { return kind_ == Kind::Gathered; }
  void release();
  // The request waits on something other than its own work (the service
  // lock, the write path, a peer): what the gate set aside for its answer
  // goes back meanwhile, so that waits on the ledger never keep the gate
  // shut. step_in sets it aside again, at once, when its work goes on.
  void step_aside();
  void step_in();

 private:
  friend class MemoryBudget;
  enum class Kind : std::uint8_t { None, Large, Gathered };
  StartPass(std::shared_ptr<MemoryBudget> budget, Kind kind, AsyncSemaphore::Permit on_loop = {})
      : budget_(std::move(budget)), kind_(kind), on_loop_(std::move(on_loop)) {}

  std::shared_ptr<MemoryBudget> budget_;
  Kind kind_ = Kind::None;
  bool aside_ = false;  // what was set aside has gone back meanwhile
  // A large answer's place on its loop.
  AsyncSemaphore::Permit on_loop_;
};

// The unwritten answers of one connection, made and written on its loop.
class MemoryBudget::AnswerAccount : public std::enable_shared_from_this<AnswerAccount> {
 public:
  AnswerAccount(std::shared_ptr<MemoryBudget> budget, Evictor evict)
      : budget_(std::move(budget)), evict_(std::move(evict)) {}
  AnswerAccount(const AnswerAccount&) = delete;
  AnswerAccount& operator=(const AnswerAccount&) = delete;
  ~AnswerAccount() { budget_->close_account(*this); }

  std::size_t unwritten() const { return unwritten_.load(std::memory_order_relaxed); }
  // Whether the budget has closed the connection: nothing more of it runs.
  bool evicted() const { return evicted_.load(std::memory_order_relaxed); }
  // The connection holds `n` bytes of input claims while its answers go out
  // (a batch whose members are answered as they are written): when its
  // writes stall, they count for its eviction with its unwritten answers.
  void holds_input(std::size_t n) { held_input_.store(n, std::memory_order_relaxed); }

  // How long a write may wait without the socket taking a byte before it
  // has stalled (kWriteStall unless the budget was made with another).
  std::chrono::milliseconds write_stall() const { return budget_->write_stall_; }
  // A write to the connection has waited write_stall() without the socket
  // taking a byte: the connection may be evicted while it stays so. Called
  // on the connection's loop, again after each further stall time.
  void write_stalled();
  // The socket took bytes again (or the write ended).
  void write_moved() {
    if (stalled_.load(std::memory_order_relaxed)) stalled_.store(false, std::memory_order_relaxed);
  }

 private:
  friend class MemoryBudget;
  void made(std::size_t n);
  void written(std::size_t n);

  std::shared_ptr<MemoryBudget> budget_;
  Evictor evict_;
  bool evicted_for_input_ = false;  // set under the budget's mutex
  std::atomic<std::size_t> unwritten_{0};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> evicted_{false};  // set under the budget's mutex
  std::atomic<std::size_t> held_input_{0};
  // What the budget counts of it, past the free bytes; guarded by its mutex.
  std::size_t counted_ = 0;
  // Chosen for eviction and held until its evictor has run.
  std::shared_ptr<AnswerAccount> evicting_;
  AnswerAccount* next_evicted_ = nullptr;
};

// Bytes of answers made and not yet written, counted in their connection's
// account until released. Without an account it counts nothing.
class MemoryBudget::AnswerBytes {
 public:
  AnswerBytes() = default;
  explicit AnswerBytes(std::shared_ptr<AnswerAccount> account) : account_(std::move(account)) {}
  AnswerBytes(AnswerBytes&& other) noexcept
      : account_(std::move(other.account_)), size_(std::exchange(other.size_, 0)) {}
  AnswerBytes& operator=(AnswerBytes&& other) noexcept;
  ~AnswerBytes() { release(); }

  std::size_t size() const { return size_; }
  const std::shared_ptr<AnswerAccount>& account() const { return account_; }
  // The answer is now `n` bytes long: more were made, or some were written.
  void resize(std::size_t n);
  void release() { resize(0); }
  // Takes over what `other` (of the same account) counts.
  void absorb(AnswerBytes&& other);

 private:
  std::shared_ptr<AnswerAccount> account_;
  std::size_t size_ = 0;
};

}  // namespace kelvarn::core
