/*
 * Runs each listener's accept loop and admits what it accepts. start_accept_loop spawns the loop
 * on the listener's executor, where it picks an executor for each connection, pauses after accept
 * errors and passes each socket to admit. admit checks the open count, joins the registry and its
 * gate, then gives the socket and its Admission to accepted. stop posts a flag and cancels the
 * pending accept and pause, after which the loop logs, closes the acceptor and sets done for
 * wait_done.
 */
#include "api/net/listener.hpp"

#include <exception>
#include <system_error>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/log.hpp"

namespace kelvarn::api::net {

namespace {

constexpr std::chrono::milliseconds kAcceptErrorPause{100};

template <class Protocol>
asio::awaitable<void> accept_loop(std::shared_ptr<Listener<Protocol>> l) {
  using asio::experimental::as_tuple;
  spdlog::logger& log = core::log_target(l->names.target);
  while (!l->stop_requested) {
    auto connection_executor = l->connection_executor ? l->connection_executor() : l->executor;
    auto [ec, socket] =
        co_await l->acceptor.async_accept(connection_executor, as_tuple(asio::use_awaitable));
    // stop sets the flag before cancelling, so a cancelled accept ends the loop here instead of
    // being logged as an accept error and paused on.
    if (l->stop_requested) break;
    if (ec) {
      log.warn("{}: {}", l->names.accept_error, ec.message());
      // stop also cancels this timer; the wait then returns early and the loop condition sees the
      // flag.
      l->pause.expires_after(kAcceptErrorPause);
      co_await l->pause.async_wait(as_tuple(asio::use_awaitable));
      continue;
    }
    l->admit(std::move(socket));
  }
  // loop_ended runs before done is set, so its log line comes before any waiter resumes.
  l->loop_ended();
  std::error_code ignored;
  l->acceptor.close(ignored);
  l->done.set();
}

}  // namespace

std::error_code listen_tcp(Listener<asio::ip::tcp>& listener,
                           const asio::ip::tcp::endpoint& endpoint) {
  constexpr int kBacklog = 128;
  std::error_code ec;
  listener.acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if every earlier one succeeded, so the first error is the one returned.
  if (!ec) listener.acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.acceptor.bind(endpoint, ec);
  if (!ec) listener.acceptor.listen(kBacklog, ec);
  if (ec) {
    std::error_code ignored;
    listener.acceptor.close(ignored);
  }
  return ec;
}

std::string format_tcp_endpoint(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

void log_task_failure(const ListenerLog& names, std::exception_ptr failure) {
  if (!failure) return;
  spdlog::logger& log = core::log_target(names.target);
  if (auto what = core::exception_what(failure)) {
    log.error("{} task failed: {}", names.connection_kind, *what);
  } else {
    log.error("{} task failed", names.connection_kind);
  }
}

void Admission::attach(core::ByteStream& stream) {
  // The membership takes the stream first, so a stop that came earlier is applied before the
  // limits are set.
  member_.attach(stream);
  stream.set_progress_limit(terms_.message_timeout);
  stream.set_min_rate(terms_.min_message_rate);
  stream.set_budget(terms_.budget);
  if (terms_.budget) {
    stream.set_answers(core::MemoryBudget::open_account(
        terms_.budget, member_.evictor(std::move(terms_.peer), terms_.log_target, stream)));
  }
}

template <class Protocol>
std::string Listener<Protocol>::peer_name(const Socket& socket) const {
  if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
    std::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    return ec ? std::string("unknown peer") : format_tcp_endpoint(peer);
  } else {
    (void)socket;
    return std::string(names.connection_kind);
  }
}

template <class Protocol>
void Listener<Protocol>::admit(Socket socket) {
  // With max_connections 2 and 2 open, the third socket is refused and closed here.
  if (open->load() >= max_connections) {
    refused_at_limit(socket);
    std::error_code ignored;
    socket.close(ignored);
    return;
  }
  auto member = connections->join(socket.get_executor());
  // The socket is destroyed on return, which closes it.
  if (!member) return;  // the service stops: closed unserved
  // The count rises only after a successful join; the Admission's destructor takes it back.
  ++*open;
  Admission::Terms terms{message_timeout, min_message_rate, budget, peer_name(socket),
                         names.target};
  accepted(std::move(socket), Admission(open, std::move(*member), std::move(terms)));
}

template <class Protocol>
void Listener<Protocol>::loop_ended() {
  core::log_target(names.target).info("{}", names.stopped);
}

template <class Protocol>
void Listener<Protocol>::stop(const std::shared_ptr<Listener>& listener) {
  if (!listener) return;
  // Posted so that the flag, the acceptor and the timer are touched on the executor only.
  asio::post(listener->executor, [listener] {
    listener->stop_requested = true;
    std::error_code ignored;
    listener->acceptor.cancel(ignored);
    listener->pause.cancel();
  });
}

template <class Protocol>
asio::awaitable<bool> Listener<Protocol>::wait_done(std::shared_ptr<Listener> listener) {
  // A missing listener counts as done, as in is_done.
  if (!listener) co_return true;
  co_return co_await listener->done.wait();
}

template <class Protocol>
void start_accept_loop(std::shared_ptr<Listener<Protocol>> listener) {
  const ListenerLog names = listener->names;
  auto executor = listener->executor;
  asio::co_spawn(executor, accept_loop(std::move(listener)),
                 [names](std::exception_ptr failure) { log_task_failure(names, failure); });
}

// These explicit instantiations match the extern declarations in the header.
template struct Listener<asio::ip::tcp>;
template struct Listener<asio::local::stream_protocol>;
template void start_accept_loop(std::shared_ptr<TcpListener>);
template void start_accept_loop(std::shared_ptr<UnixListener>);

}  // namespace kelvarn::api::net
