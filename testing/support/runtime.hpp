#pragma once
// An event loop run by a thread of its own, as the servers' loops are, for
// tests that talk to a server from outside. Spawning is compiled once, in
// runtime.cpp; a task with a result is wrapped into a void task that hands
// the result over through a promise, so a test instantiates only that small
// wrapper per result type.

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

namespace asio {
class io_context;
}

namespace kelvarn::testing {

namespace detail {
// Runs `task` and gives its result, or what it throws, to `promise`.
template <class T>
asio::awaitable<void> fulfil(asio::awaitable<T> task, std::shared_ptr<std::promise<T>> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise->set_value();
    } else {
      promise->set_value(co_await std::move(task));
    }
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}
}  // namespace detail

// An io_context run by one thread until destroyed.
class Runtime {
 public:
  Runtime();
  // Stops the loop, abandoning what is still queued, and joins its thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context();

  // Starts `task` on the loop and returns at once.
  void start(asio::awaitable<void> task);

  // Starts `task` on the loop; its result, or what it throws, once it ends.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    start(detail::fulfil(std::move(task), std::move(promise)));
    return result;
  }

  // Runs `task` on the loop and waits for its result; throws when it takes
  // longer than `timeout`.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto result = spawn(std::move(task));
    if (result.wait_for(timeout) != std::future_status::ready) timed_out();
    return result.get();
  }

 private:
  [[noreturn]] static void timed_out();

  struct Loop;
  std::unique_ptr<Loop> loop_;
};

// Polls `done` until it holds or `timeout` passes; its last answer. Tests
// wait with it for the state they assert on instead of sleeping: the
// default limit leaves a slow, loaded machine ample time.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace kelvarn::testing
