#pragma once
// Blocking work (file I/O, blocking clients) runs on a pool of its own, so
// the event loops never wait on it.

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

namespace kelvarn::core {

// Why a blocking job gave its caller no result.
struct BlockingFailure {
  enum class Kind : std::uint8_t { Threw, Cancelled };
  Kind kind = Kind::Threw;
  std::string what;  // Threw: the text of the exception that ended the job
};

namespace detail {

using BlockingJob = std::move_only_function<void(std::stop_token)>;

// Runs `job` on `pool`: true once it has ended; false as soon as the caller
// is cancelled, the job's stop token then set and the job left to run to its
// end by itself. An exception that ends the job is rethrown.
asio::awaitable<bool> run_on_pool(asio::thread_pool& pool, BlockingJob job);

template <class F>
using BlockingResult = typename std::conditional_t<std::is_invocable_v<F&, std::stop_token>,
                                                   std::invoke_result<F&, std::stop_token>,
                                                   std::invoke_result<F&>>::type;

}  // namespace detail

// Runs `job` on `pool` and resumes on the caller's executor once it has
// ended. The wait cannot be cancelled: the job may use what the caller
// holds, so the caller waits for it; a cancellation that comes meanwhile is
// left for the caller's next wait. An exception that ends the job is
// rethrown.
asio::awaitable<void> run_to_end_on_pool(asio::thread_pool& pool,
                                         std::move_only_function<void()> job);

// Runs `job` on the blocking pool and resumes on the caller's executor with
// its result. A job that takes a std::stop_token is given one: a cancelled
// caller resumes at once with Cancelled, and the token asks the job, which
// owns whatever it uses, to end early. An exception derived from
// std::exception that ends the job comes back as Threw with its text.
template <class F>
asio::awaitable<std::expected<detail::BlockingResult<F>, BlockingFailure>> run_blocking(
    asio::thread_pool& pool, F job) {
  using R = detail::BlockingResult<F>;
  auto call = [job = std::move(job)](std::stop_token stop) mutable -> R {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      return job(std::move(stop));
    } else {
      return job();
    }
  };
  const auto cancelled = [] {
    return std::unexpected(BlockingFailure{BlockingFailure::Kind::Cancelled, {}});
  };
  try {
    if constexpr (std::is_void_v<R>) {
      detail::BlockingJob task(std::move(call));
      auto run = detail::run_on_pool(pool, std::move(task));
      if (!co_await std::move(run)) co_return cancelled();
      co_return std::expected<void, BlockingFailure>{};
    } else {
      // Shared with the job, which may outlive a cancelled caller.
      auto result = std::make_shared<std::optional<R>>();
      detail::BlockingJob task([call = std::move(call), result](std::stop_token stop) mutable {
        result->emplace(call(std::move(stop)));
      });
      auto run = detail::run_on_pool(pool, std::move(task));
      if (!co_await std::move(run)) co_return cancelled();
      co_return std::move(**result);
    }
  } catch (const std::exception& e) {
    co_return std::unexpected(BlockingFailure{BlockingFailure::Kind::Threw, e.what()});
  }
}

}  // namespace kelvarn::core
