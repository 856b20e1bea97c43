// Waits parked on the house's primitives when their loop goes away: each
// leaves its queue and its coroutine is destroyed, as Asio does with its own
// pending operations, and the primitive goes on serving other loops.

#include "core/runtime/parked_wait.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/runtime/async_rw_lock.hpp"
#include "core/runtime/async_semaphore.hpp"
#include "core/runtime/one_shot_signal.hpp"

namespace kelvarn::core {
namespace {

// Counts the destruction of the coroutine frame that holds it.
struct FrameSentinel {
  explicit FrameSentinel(int& n) : destroyed(&n) {}
  FrameSentinel(const FrameSentinel&) = delete;
  ~FrameSentinel() { ++*destroyed; }
  int* destroyed;
};

struct Shared {
  AsyncRwLock lock;
  AsyncSemaphore permits{0};
  std::optional<AsyncRwLock::WriteGuard> writer;
};

struct ParkCase {
  const char* what;
  // Parks a coroutine holding `sentinel` on `io`.
  std::function<asio::awaitable<void>(Shared&, int&)> park;
  // Whether the primitive serves others once the parked wait is gone.
  std::function<bool(Shared&)> serves_others;
};

TEST(ParkedWait, AWaitParkedWhenItsLoopIsDestroyedIsReclaimed) {
  const ParkCase cases[] = {
      {"a coroutine waiting on a one-shot signal of its own",
       [](Shared&, int& n) -> asio::awaitable<void> {
         FrameSentinel sentinel(n);
         OneShotSignal own;
         (void)co_await own.wait();
       },
       [](Shared&) { return true; }},
      {"a reader queued behind a writer",
       [](Shared& s, int& n) -> asio::awaitable<void> {
         FrameSentinel sentinel(n);
         auto guard = co_await s.lock.read();
       },
       [](Shared& s) {
         s.writer.reset();
         return s.lock.try_write().has_value();
       }},
      {"a writer queued behind a writer",
       [](Shared& s, int& n) -> asio::awaitable<void> {
         FrameSentinel sentinel(n);
         auto guard = co_await s.lock.write();
       },
       [](Shared& s) {
         s.writer.reset();
         return s.lock.try_read().has_value();
       }},
      {"a semaphore waiter",
       [](Shared& s, int& n) -> asio::awaitable<void> {
         FrameSentinel sentinel(n);
         auto permit = co_await s.permits.acquire();
       },
       [](Shared& s) {
         // The released permit stays: nobody waits for it any more.
         AsyncSemaphore::Permit given(&s.permits);
         given = AsyncSemaphore::Permit();
         return s.permits.available() == 1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Shared shared;
    shared.writer = shared.lock.try_write();
    int destroyed = 0;
    {
      auto io = std::make_unique<asio::io_context>();
      asio::co_spawn(*io, c.park(shared, destroyed), asio::detached);
      io->poll();
      EXPECT_EQ(destroyed, 0) << "parked";
      io.reset();
    }
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(c.serves_others(shared));
  }
}

// A thread remembers the registry it used last; a context built where a
// destroyed one lay must get a registry of its own all the same.
TEST(ParkedWait, AContextAtTheAddressOfADestroyedOneKeepsItsOwnWaits) {
  AsyncSemaphore permits{0};
  int destroyed = 0;
  alignas(asio::io_context) std::byte storage[sizeof(asio::io_context)];
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto* io = ::new (static_cast<void*>(storage)) asio::io_context;
    asio::co_spawn(
        *io,
        [&]() -> asio::awaitable<void> {
          FrameSentinel sentinel(destroyed);
          auto permit = co_await permits.acquire();
        },
        asio::detached);
    io->poll();
    EXPECT_EQ(destroyed, round - 1) << "parked";
    io->~io_context();
    EXPECT_EQ(destroyed, round);
  }
}

TEST(ParkedWait, AWaiterOnAnotherLoopStillGetsTheLock) {
  AsyncRwLock lock;
  auto writer = lock.try_write();
  int destroyed = 0;
  asio::io_context other;
  bool other_got_it = false;
  {
    asio::io_context gone;
    asio::co_spawn(
        gone,
        [&]() -> asio::awaitable<void> {
          FrameSentinel sentinel(destroyed);
          auto guard = co_await lock.write();
        },
        asio::detached);
    gone.poll();
    asio::co_spawn(
        other,
        [&]() -> asio::awaitable<void> {
          auto guard = co_await lock.read();
          other_got_it = true;
        },
        asio::detached);
    other.poll();
  }
  EXPECT_EQ(destroyed, 1);
  writer.reset();
  other.poll();
  EXPECT_TRUE(other_got_it);
}

}  // namespace
}  // namespace kelvarn::core
