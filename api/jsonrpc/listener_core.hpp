#pragma once
// What the TCP and Unix-socket listener handles share: asking the accept loop
// to stop and waiting for it to end. `Core` holds the listener's executor
// (a loop run by one thread), acceptor, back-off timer, stop flag and done
// signal.

#include <memory>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/post.hpp>

namespace kelvarn::api::detail {

template <class Core>
void stop_listener(const std::shared_ptr<Core>& core) {
  if (!core) return;
  asio::post(core->executor, [core] {
    core->stop_requested = true;
    std::error_code ignored;
    core->acceptor.cancel(ignored);
    core->pause.cancel();
  });
}

template <class Core>
bool listener_done(const std::shared_ptr<Core>& core) {
  return !core || core->done.is_set();
}

template <class Core>
asio::awaitable<bool> wait_listener_done(std::shared_ptr<Core> core) {
  if (!core) co_return true;
  co_return co_await core->done.wait();
}

}  // namespace kelvarn::api::detail
