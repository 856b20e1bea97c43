#pragma once
// Posting a completion to a loop without allocating: the one operation that
// posting to an io_context makes is built in a room that the caller set
// aside beforehand (where the handler it completes lay, say). Asio takes the
// function out of the operation and frees the operation's memory before it
// calls the function, so the room is free again, and may go away with what
// the function destroys, once the function runs; a loop destroyed with the
// operation unrun destroys the function the same way. Handing work to
// another loop this way cannot fail for want of memory.

#include <cassert>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/execution/allocator.hpp>
#include <asio/execution/blocking.hpp>
#include <asio/execution/execute.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution/relationship.hpp>
#include <asio/io_context.hpp>
#include <asio/prefer.hpp>
#include <asio/require.hpp>

namespace kelvarn::core {

using LoopExecutor = asio::io_context::executor_type;
using TrackedLoopExecutor = std::decay_t<decltype(asio::prefer(
    std::declval<LoopExecutor>(), asio::execution::outstanding_work.tracked))>;

// The io_context whose own executor `ex` is (not a strand over it, say), as
// an executor that keeps the loop running; nothing for any other executor.
template <class Executor>
std::optional<TrackedLoopExecutor> loop_of(const Executor& ex) {
  const auto tracked = [](const auto& loop) {
    return asio::prefer(loop, asio::execution::outstanding_work.tracked);
  };
  if constexpr (std::is_same_v<Executor, LoopExecutor> ||
                std::is_same_v<Executor, TrackedLoopExecutor>) {
    return tracked(ex);
  } else if constexpr (requires { ex.template target<LoopExecutor>(); }) {
    if (const auto* loop = ex.template target<LoopExecutor>()) return tracked(*loop);
    if (const auto* loop = ex.template target<TrackedLoopExecutor>()) return *loop;
  }
  return std::nullopt;
}

// Allocates the one operation that posting to a loop makes in a room of the
// caller's. Rooms are sized for that operation, which a debug build checks;
// anything larger would come from the heap.
template <class T>
class InRoom {
 public:
  using value_type = T;
  InRoom(std::byte* room, std::size_t size) : room_(room), size_(size) {}
  template <class U>
  explicit InRoom(const InRoom<U>& other) : room_(other.room_), size_(other.size_) {}

  T* allocate(std::size_t n) {
    const bool fits = n * sizeof(T) <= size_ && alignof(T) <= alignof(std::max_align_t);
    assert(fits);
    if (fits) return reinterpret_cast<T*>(room_);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    if (static_cast<void*>(p) != room_) std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const InRoom& a, const InRoom& b) { return a.room_ == b.room_; }

 private:
  template <class U>
  friend class InRoom;
  std::byte* room_;
  std::size_t size_;
};

// Posts `f` to `loop`, never running it here, with the operation built in
// the `size` bytes at `room` (aligned for any object), which must stay until
// the function runs or is destroyed.
template <class F>
void post_in_room(const TrackedLoopExecutor& loop, std::byte* room, std::size_t size, F&& f) {
  const auto post = asio::require(asio::prefer(loop, asio::execution::relationship.fork),
                                  asio::execution::blocking.never,
                                  asio::execution::allocator(InRoom<void>(room, size)));
  asio::execution::execute(post, std::forward<F>(f));
}

}  // namespace kelvarn::core
