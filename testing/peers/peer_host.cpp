#include "testing/peers/peer_host.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvarn::testing::peers {

struct UnixPeerHost::Loop {
  explicit Loop(Serve s) : serve(std::move(s)) {}

  // Before the context: the coroutines the context still holds when it goes
  // may refer to what the function captured.
  Serve serve;
  asio::io_context ctx{1};
  asio::local::stream_protocol::acceptor acceptor{ctx};
  mutable std::mutex mutex;
  std::vector<std::string> messages;
  std::size_t connections = 0;

  asio::awaitable<void> accept(UnixPeerHost& host) {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      // An aborted accept or a closed acceptor ends the loop. Any other error only skips that
      // attempt, so listening goes on.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      {
        std::lock_guard lock(mutex);
        ++connections;
      }
      asio::co_spawn(ctx, serve(std::move(socket), host), asio::detached);
    }
  }
};

UnixPeerHost::UnixPeerHost(std::filesystem::path socket_path, Serve serve)
    : path_(std::move(socket_path)), loop_(std::make_unique<Loop>(std::move(serve))) {
  struct stat st {};
  // lstat does not follow links, so only a socket at the path itself is unlinked. Any other file
  // there makes bind fail instead of being deleted.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
  const asio::local::stream_protocol::endpoint endpoint(path_.string());
  loop_->acceptor.open(endpoint.protocol());
  loop_->acceptor.bind(endpoint);
  loop_->acceptor.listen();
  asio::co_spawn(loop_->ctx, loop_->accept(*this), asio::detached);
  // The thread holds only the raw Loop pointer. That is sound because stop joins the thread before
  // resetting loop_.
  thread_ = std::thread([loop = loop_.get()] { loop->ctx.run(); });
}

UnixPeerHost::~UnixPeerHost() {
  stop();
}

void UnixPeerHost::stop() {
  // A second stop, or the destructor after stop, finds loop_ empty and returns at once.
  if (!loop_) return;
  loop_->ctx.stop();
  if (thread_.joinable()) thread_.join();
  // Destroying the loop ends every connection it still holds.
  loop_.reset();
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

void UnixPeerHost::record(std::string message) {
  std::lock_guard lock(loop_->mutex);
  loop_->messages.push_back(std::move(message));
}

std::vector<std::string> UnixPeerHost::messages() const {
  if (!loop_) return {};
  std::lock_guard lock(loop_->mutex);
  return loop_->messages;
}

std::size_t UnixPeerHost::connections() const {
  if (!loop_) return 0;
  std::lock_guard lock(loop_->mutex);
  return loop_->connections;
}

}  // namespace kelvarn::testing::peers
