// Giving back what others wait for, from a destructor, allocates nothing: the
// waiters granted on other loops have their completions built in place, so a
// destructor that runs while memory is short cannot fail.

#include "core/runtime/wait_queue.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <latch>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/runtime/async_rw_lock.hpp"
#include "core/runtime/async_semaphore.hpp"
#include "core/runtime/gate.hpp"
#include "core/runtime/memory_budget.hpp"
#include "testing/support/loop.hpp"

namespace {

// The allocations each thread has made.
thread_local std::size_t allocations = 0;

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Every allocation, Asio's own (which bypass operator new) included, goes
// through the sanitizer's allocator, which calls a hook for each.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*,
                                                                  std::size_t),
                                                         void (*)(const volatile void*));
namespace {
const bool hooked = __sanitizer_install_malloc_and_free_hooks(
    [](const volatile void*, std::size_t) { ++allocations; }, [](const volatile void*) {});
}  // namespace
#else
// Without the sanitizer, what comes through operator new (replaced for the
// whole test executable) is counted.
namespace {

void* allocate(std::size_t n, std::size_t align) noexcept {
  ++allocations;
  if (n == 0) n = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}

void* allocate_or_throw(std::size_t n, std::size_t align) {
  if (void* p = allocate(n, align)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) {
  return allocate_or_throw(n, alignof(std::max_align_t));
}
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n, alignof(std::max_align_t));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
#endif

namespace kelvarn::core {
namespace {

using testing::LoopThread;

constexpr int kLoops = 3;

// Waiters on several loops, spawned by a case, that wait for what the case
// then gives back.
struct Waiters {
  std::array<LoopThread, kLoops> loops;
  std::atomic<int> through{0};

  // Spawns `wait()` `per_loop` times on every loop, and returns once each
  // has queued (or gone through).
  void spawn(int per_loop, const std::function<asio::awaitable<void>()>& wait) {
    std::latch asking(kLoops * per_loop);
    for (auto& loop : loops) {
      for (int k = 0; k < per_loop; ++k) {
        asio::co_spawn(
            loop.ctx(),
            [this, &asking, wait]() -> asio::awaitable<void> {
              asking.count_down();
              co_await wait();
              through.fetch_add(1);
              through.notify_all();
            },
            asio::detached);
      }
    }
    asking.wait();
    for (auto& loop : loops) loop.sync();
  }
  void await_through(int n) {
    for (int seen = through.load(); seen < n; seen = through.load()) through.wait(seen);
  }
};

// One case: spawns waiters and returns what it holds, whose destructor lets
// `granted` of them go (those that went through at once included); `rest`
// then lets the others go.
struct Held {
  std::shared_ptr<void> held;
  int granted;
  std::function<void()> rest = [] {};
};
struct Case {
  std::string name;
  int waiters;
  std::function<Held(Waiters&)> set_up;
};

TEST(WaitQueue, DestructorsThatGrantWaitersOnOtherLoopsAllocateNothing) {
  using Budget = MemoryBudget;
  const std::vector<Case> cases = {
      {"a claim of input bytes", 2 * kLoops,
       [](Waiters& w) {
         auto budget = std::make_shared<Budget>(100);
         auto full = std::make_shared<Budget::Claim>();
         Budget::grow_now(budget, *full, 100);
         // The first becomes exempt and goes on at once; the others wait.
         auto claims = std::make_shared<std::vector<Budget::Claim>>(2 * kLoops);
         auto next = std::make_shared<std::atomic<int>>(0);
         w.spawn(2, [budget, claims, next]() -> asio::awaitable<void> {
           co_await Budget::grow(budget, (*claims)[next->fetch_add(1)], 10);
         });
         return Held{full, 2 * kLoops, [claims] { claims->clear(); }};
       }},
      {"answer bytes", 3 * kLoops,
       [](Waiters& w) {
         auto budget = std::make_shared<Budget>(1000, 0);
         auto bytes = std::make_shared<Budget::AnswerBytes>(Budget::open_account(budget, {}));
         bytes->resize(1000);  // the budget is full, and the gate closed
         auto claims = std::make_shared<std::vector<Budget::Claim>>(kLoops);
         auto next = std::make_shared<std::atomic<int>>(0);
         w.spawn(1, [budget, claims, next]() -> asio::awaitable<void> {
           co_await Budget::grow(budget, (*claims)[next->fetch_add(1)], 10);
         });
         w.spawn(2, [budget]() -> asio::awaitable<void> {
           auto pass = co_await Budget::may_start(budget, Budget::Starting::SmallAnswer);
         });
         return Held{bytes, 3 * kLoops, [claims] { claims->clear(); }};
       }},
      {"a large answer's pass through the gate", kLoops,
       [](Waiters& w) {
         // Half the budget is 3200, and a large answer's pass sets 100 aside:
         // the gate is open until the pass closes it.
         auto budget = std::make_shared<Budget>(6400, 0);
         auto bytes = std::make_shared<Budget::AnswerBytes>(Budget::open_account(budget, {}));
         bytes->resize(3150);
         auto pass = std::make_shared<std::optional<Budget::StartPass>>();
         std::latch passed(1);
         asio::co_spawn(
             w.loops[0].ctx(),
             [&]() -> asio::awaitable<void> {
               *pass = co_await Budget::may_start(budget, Budget::Starting::LargeAnswer);
               passed.count_down();
             },
             asio::detached);
         passed.wait();
         EXPECT_TRUE(budget->gate_closed());
         w.spawn(1, [budget]() -> asio::awaitable<void> {
           auto p = co_await Budget::may_start(budget, Budget::Starting::SmallAnswer);
         });
         EXPECT_TRUE(budget->gate_closed());
         EXPECT_EQ(budget->waiting_at_gate(), std::size_t{kLoops});
         return Held{pass, kLoops, [bytes] { bytes->release(); }};
       }},
      {"a place of a semaphore", kLoops,
       [](Waiters& w) {
         auto semaphore = std::make_shared<AsyncSemaphore>(1);
         auto permit = std::make_shared<AsyncSemaphore::Permit>(semaphore->try_acquire());
         w.spawn(1, [semaphore]() -> asio::awaitable<void> {
           auto p = co_await semaphore->acquire();
         });
         // Each lets the next one in as it goes.
         return Held{std::shared_ptr<void>(permit, permit.get()), kLoops};
       }},
      {"a write hold of the lock", kLoops,
       [](Waiters& w) {
         auto lock = std::make_shared<AsyncRwLock>();
         auto guard = std::make_shared<AsyncRwLock::WriteGuard>(std::move(*lock->try_write()));
         w.spawn(1, [lock]() -> asio::awaitable<void> { auto g = co_await lock->read(); });
         return Held{std::shared_ptr<void>(guard, guard.get()), kLoops};
       }},
      {"the last place inside a closed gate", kLoops,
       [](Waiters& w) {
         auto gate = Gate::create();
         auto inside = std::make_shared<Gate::Holder>(std::move(*gate->try_enter()));
         gate->close();
         w.spawn(1, [gate]() -> asio::awaitable<void> { co_await gate->wait_empty(); });
         return Held{inside, kLoops};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Waiters w;
    Held held = c.set_up(w);
    const std::size_t before = allocations;
    held.held.reset();
    EXPECT_EQ(allocations - before, 0u);
    w.await_through(held.granted);
    held.rest();
    w.await_through(c.waiters);
  }
}

}  // namespace
}  // namespace kelvarn::core
