#pragma once
// One accept loop for every listener, whatever its socket kind and whatever
// its connections speak: it accepts each connection onto the executor that
// will serve it, pauses briefly after an accept error (a full descriptor
// table would otherwise spin it), and hands the socket to the listener's
// connection handler. Stopping cancels the pending accept; the loop then
// closes the acceptor and sets its done signal.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>

#include "api/net/connections.hpp"
#include "core/runtime/memory_budget.hpp"
#include "core/runtime/one_shot_signal.hpp"

namespace kelvarn::api::net {

// The default of Listener::message_timeout.
inline constexpr std::chrono::milliseconds kMessageTimeout{30000};

// How a listener names itself in its logs.
struct ListenerLog {
  std::string_view target;           // the log target
  std::string_view accept_error;     // prefix of an accept error's warning
  std::string_view stopped;          // the message logged when the loop ends
  std::string_view connection_kind;  // "JSON-RPC connection", in task failures
};

// A connection admitted by its listener: one of the listener's open
// connections, and live in the service's registry, until destroyed.
class Admission {
 public:
  using Clock = std::chrono::steady_clock;

  // What the connection is held to, and how an eviction names it.
  struct Terms {
    std::chrono::milliseconds message_timeout;
    std::size_t min_message_rate;
    std::shared_ptr<core::MemoryBudget> budget;
    std::string peer;             // the address on TCP, the listener on a Unix socket
    std::string_view log_target;  // the listener's
  };

  Admission(std::shared_ptr<std::atomic<std::size_t>> open, ConnectionRegistry::Membership member,
            Terms terms)
      : open_(std::move(open)),
        member_(std::move(member)),
        terms_(std::move(terms)),
        admitted_at_(Clock::now()) {}
  Admission(Admission&&) noexcept = default;
  Admission& operator=(Admission&&) = delete;
  ~Admission() {
    if (open_) --*open_;
  }

  ConnectionRegistry::Membership& member() { return member_; }

  // Takes the connection's stream: a stop reaches it (see Membership), a
  // message that has begun may go `message_timeout` without a byte (and one
  // that holds budget memory must keep the minimum rate), its messages take
  // their memory from the budget and its answers count there until written;
  // the budget may evict it for answers it does not read.
  void attach(core::ByteStream& stream);
  // When a connection that must open with a message (TCP) has to have sent
  // it whole.
  Clock::time_point first_message_by() const { return admitted_at_ + terms_.message_timeout; }

 private:
  std::shared_ptr<std::atomic<std::size_t>> open_;
  ConnectionRegistry::Membership member_;
  Terms terms_;
  Clock::time_point admitted_at_;
};

// What every front end's listener settings share.
struct ConnectionSettings {
  // Where each accepted connection runs; the listener's own executor when
  // empty. The process spreads connections over one event loop per thread so
  // that a connection's requests never hop between threads. Every executor,
  // the listener's included, must belong to a loop run by one thread: the
  // listener and its connections use no strands.
  std::function<asio::any_io_executor()> connection_executor;
  // The service's live connections (see net/connections.hpp); a registry of
  // the listener's own when empty.
  std::shared_ptr<ConnectionRegistry> connections;
  // How long a message that has begun may go without a byte (and, on TCP,
  // how long a connection may take to send its first message whole).
  std::chrono::milliseconds message_timeout = kMessageTimeout;
  // The least a message holding budget memory must average, in bytes per
  // second, once `message_timeout` has passed since its first byte.
  std::size_t min_message_rate = core::kMinMessageRate;
  // The memory budget of buffered input and queued answers; the process's
  // when empty.
  std::shared_ptr<core::MemoryBudget> budget;
};

// The state of one listener. A listener kind derives from it and takes each
// admitted connection in `accepted`.
template <class Protocol>
struct Listener : std::enable_shared_from_this<Listener<Protocol>> {
  using Socket = typename Protocol::socket;
  using Acceptor = typename Protocol::acceptor;

  Listener(const asio::any_io_executor& ex, ListenerLog log_names)
      : executor(ex), acceptor(ex), pause(ex), names(log_names) {}
  virtual ~Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Admits an accepted connection, on the listener's executor: past
  // `max_connections` open ones it is closed (after refused_at_limit), and
  // once the service stops it is closed unserved; otherwise `accepted` takes
  // it.
  void admit(Socket socket);

  // Takes one admitted connection, on the listener's executor; must not
  // block (it spawns the connection's task, which holds `admission`).
  virtual void accepted(Socket socket, Admission admission) = 0;
  // Logs a connection closed because `max_connections` are open.
  virtual void refused_at_limit(Socket& socket) { (void)socket; }
  // Called on the executor once the accept loop has ended, before `done` is
  // set; logs `names.stopped`.
  virtual void loop_ended();
  // Called when the listener's handle lets go of it, right before it is
  // stopped; from the handle's thread.
  virtual void handle_released() {}
  // How the logs name an accepted connection's peer: its address on TCP,
  // the listener on a Unix socket.
  virtual std::string peer_name(const Socket& socket) const;

  asio::any_io_executor executor;  // a loop run by one thread: no strand needed
  Acceptor acceptor;               // used on the executor only
  asio::steady_timer pause;
  ListenerLog names;
  // Where each accepted connection runs; the listener's own executor when
  // empty. Every executor must belong to a loop run by one thread.
  std::function<asio::any_io_executor()> connection_executor;
  // The service's live connections, which every connection joins once
  // admitted; a registry of the listener's own unless one is given.
  std::shared_ptr<ConnectionRegistry> connections = ConnectionRegistry::create();
  // Connections open at once; more are closed as soon as they are accepted.
  std::size_t max_connections = std::numeric_limits<std::size_t>::max();
  // How long a message that has begun may go without a byte, and how long a
  // TCP connection may take to send its first message whole.
  std::chrono::milliseconds message_timeout = kMessageTimeout;
  std::size_t min_message_rate = core::kMinMessageRate;
  // What buffered input and queued answers take their memory from.
  std::shared_ptr<core::MemoryBudget> budget = core::MemoryBudget::process();
  std::shared_ptr<std::atomic<std::size_t>> open = std::make_shared<std::atomic<std::size_t>>(0);
  bool stop_requested = false;  // executor only
  core::OneShotSignal done;

  // Takes the settings a front end was given; empty ones keep the defaults.
  void configure(const ConnectionSettings& settings, std::size_t connection_limit) {
    connection_executor = settings.connection_executor;
    if (settings.connections) connections = settings.connections;
    max_connections = connection_limit;
    message_timeout = settings.message_timeout;
    min_message_rate = settings.min_message_rate;
    if (settings.budget) budget = settings.budget;
  }

  // Asks the accept loop to stop; returns at once, from any thread.
  static void stop(const std::shared_ptr<Listener>& listener);
  static bool is_done(const std::shared_ptr<Listener>& listener) {
    return !listener || listener->done.is_set();
  }
  // Completes when the accept loop has stopped (true), or when the waiting
  // operation is cancelled first (false).
  static asio::awaitable<bool> wait_done(std::shared_ptr<Listener> listener);
};

// A TCP listener that remembers the address it listens on.
struct BoundTcpListener : Listener<asio::ip::tcp> {
  using Listener::Listener;
  asio::ip::tcp::endpoint local;
};

// Owns a running listener. stop() ends its accept loop; dropping the handle
// tells the listener (handle_released) and stops it. Drop the handle before
// the io_context the listener runs on.
template <class Protocol>
class ListenerHandle {
 public:
  using Core = Listener<Protocol>;

  ListenerHandle() = default;  // owns nothing
  explicit ListenerHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ListenerHandle(ListenerHandle&&) noexcept = default;
  ListenerHandle& operator=(ListenerHandle&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~ListenerHandle() { release(); }

  // Asks the accept loop to stop; returns at once.
  void stop() const { Core::stop(core_); }
  // Whether the accept loop has stopped.
  bool done() const { return Core::is_done(core_); }
  // Completes when the accept loop has stopped (true), or when the waiting
  // operation is cancelled first (false). The listener is held by the wait.
  asio::awaitable<bool> wait_done() const { return Core::wait_done(core_); }

 protected:
  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  void release() {
    if (!core_) return;
    core_->handle_released();
    stop();
    core_.reset();
  }

  std::shared_ptr<Core> core_;
};

class TcpListenerHandle : public ListenerHandle<asio::ip::tcp> {
 public:
  TcpListenerHandle() = default;
  explicit TcpListenerHandle(std::shared_ptr<BoundTcpListener> core)
      : ListenerHandle(std::move(core)) {}

  asio::ip::tcp::endpoint local_endpoint() const {
    return core() ? static_cast<const BoundTcpListener&>(*core()).local : asio::ip::tcp::endpoint{};
  }
};

// Runs the accept loop of a bound, listening acceptor on its executor.
template <class Protocol>
void start_accept_loop(std::shared_ptr<Listener<Protocol>> listener);

// Opens the listener's acceptor on `endpoint` with address reuse, binds it
// and listens with a backlog of 128; on failure the acceptor is closed again.
std::error_code listen_tcp(Listener<asio::ip::tcp>& listener,
                           const asio::ip::tcp::endpoint& endpoint);

// "1.2.3.4:80" or "[::1]:80".
std::string format_tcp_endpoint(const asio::ip::tcp::endpoint& endpoint);

// Logs the exception that ended a connection's task, if any.
void log_task_failure(const ListenerLog& log, std::exception_ptr failure);

using TcpListener = Listener<asio::ip::tcp>;
using UnixListener = Listener<asio::local::stream_protocol>;

// Compiled once, in listener.cpp.
extern template struct Listener<asio::ip::tcp>;
extern template struct Listener<asio::local::stream_protocol>;
extern template void start_accept_loop(std::shared_ptr<TcpListener>);
extern template void start_accept_loop(std::shared_ptr<UnixListener>);

}  // namespace kelvarn::api::net
