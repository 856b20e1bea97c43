#include "core/runtime/blocking.hpp"

#include <atomic>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvarn::core::detail {

namespace {

using Completion = void(std::exception_ptr, bool);

// What a call, its job on the pool and its cancellation handler share.
// Whichever of the job and the cancellation ends the call first claims the
// caller's handler; the other one finds it claimed and does nothing.
template <class Handler>
struct PendingJob {
  explicit PendingJob(Handler h)
      : handler(std::move(h)),
        executor(asio::prefer(asio::get_associated_executor(handler),
                              asio::execution::outstanding_work.tracked)),
        slot(asio::get_associated_cancellation_slot(handler)) {}

  std::stop_source stop;
  std::atomic<bool> claimed{false};
  Handler handler;
  // Keeps the caller's loop running until the call has ended.
  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                        asio::execution::outstanding_work.tracked)) executor;
  asio::cancellation_slot slot;
};

// Completes the call on the caller's executor, unless it has been completed
// already. Always posted: the cancellation handler may not remove itself
// from the slot while the slot is calling it.
template <class Handler>
void complete(PendingJob<Handler>& call, std::exception_ptr failure, bool ended) {
  if (call.claimed.exchange(true)) return;
  auto executor = std::move(call.executor);
  asio::post(executor,
             [handler = std::move(call.handler), slot = call.slot, failure, ended]() mutable {
               if (slot.is_connected()) slot.clear();
               std::move(handler)(failure, ended);
             });
}

}  // namespace

asio::awaitable<bool> run_on_pool(asio::thread_pool& pool, BlockingJob job) {
  auto initiate = [&pool](auto handler, BlockingJob work) {
    using Handler = decltype(handler);
    auto call = std::make_shared<PendingJob<Handler>>(std::move(handler));
    if (call->slot.is_connected()) {
      call->slot.assign([call](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        call->stop.request_stop();
        complete(*call, nullptr, false);
      });
    }
    // The job holds the shared state: it runs to its end even when the
    // caller has gone.
    asio::post(pool, [call, work = std::move(work)]() mutable {
      std::exception_ptr failure;
      try {
        work(call->stop.get_token());
      } catch (...) {
        failure = std::current_exception();
      }
      complete(*call, failure, true);
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, Completion>(
      std::move(initiate), asio::use_awaitable, std::move(job));
}

}  // namespace kelvarn::core::detail

namespace kelvarn::core {

asio::awaitable<void> run_to_end_on_pool(asio::thread_pool& pool,
                                         std::move_only_function<void()> job) {
  auto initiate = [&pool](auto handler, std::move_only_function<void()> work) {
    // Keeps the caller's loop running until the job has ended.
    auto executor = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
    asio::post(pool, [handler = std::move(handler), executor = std::move(executor),
                      work = std::move(work)]() mutable {
      std::exception_ptr failure;
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      work = nullptr;  // what the job owned goes here, on the pool
      asio::post(executor, [handler = std::move(handler), failure]() mutable {
        std::move(handler)(failure);
      });
    });
  };
  // No cancellation slot: the wait lasts until the job has ended.
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void(std::exception_ptr)>(std::move(initiate),
                                                                           token, std::move(job));
}

}  // namespace kelvarn::core
