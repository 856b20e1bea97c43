#pragma once
// Blocking work (file I/O, blocking clients) runs on a pool of its own, so
// the event loops never wait on it.

#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvarn::core {

// Runs `job` on the blocking pool and resumes on the caller's executor with
// its result, or with the text of the exception that ended the job.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_blocking(
    asio::thread_pool& pool, F job) {
  using R = std::invoke_result_t<F&>;
  auto executor = pool.get_executor();
  try {
    if constexpr (std::is_void_v<R>) {
      auto entry = [job = std::move(job)]() mutable -> asio::awaitable<void> {
        job();
        co_return;
      };
      co_await asio::co_spawn(executor, std::move(entry), asio::use_awaitable);
      co_return std::expected<void, std::string>{};
    } else {
      auto entry = [job = std::move(job)]() mutable -> asio::awaitable<R> { co_return job(); };
      R result = co_await asio::co_spawn(executor, std::move(entry), asio::use_awaitable);
      co_return result;
    }
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace kelvarn::core
