#pragma once
// Test support for the listeners: an event loop run by one thread as the
// server's are, external clients (socat, curl) run as subprocesses, and a
// blocking raw socket client for what those tools cannot express. Header-only;
// used by the listener tests.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "testing/peers/peer_testing.hpp"

extern char** environ;

namespace kelvarn::api::testing {

using namespace std::chrono_literals;

// An io_context run by one thread until destroyed.
class Runtime {
 public:
  Runtime() : ctx_(1), work_(asio::make_work_guard(ctx_)) {
    threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Runtime() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return ctx_; }

  // Runs a coroutine on the context and waits for its result.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds timeout = 10s) {
    auto fut = asio::co_spawn(ctx_, std::move(task), asio::use_future);
    if (fut.wait_for(timeout) != std::future_status::ready) {
      throw std::runtime_error("coroutine did not finish in time");
    }
    return fut.get();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Polls `done` until it holds or `timeout` passes; its last answer.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

struct ProcessResult {
  int exit_code = -1;  // -1 when killed at the time-out
  std::string out;
  std::string err;
};

// Runs a program with `input` on its stdin and collects its stdout and stderr.
inline ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input,
                                 std::chrono::milliseconds timeout = 10s) {
  ::signal(SIGPIPE, SIG_IGN);  // a child that exits early must not kill the test
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn failed: " + argv[0]);

  ProcessResult result;
  std::size_t written = 0;
  int to_child = in[1];
  if (input.empty()) {
    ::close(to_child);
    to_child = -1;
  } else {
    fcntl(to_child, F_SETFL, O_NONBLOCK);
  }
  bool out_open = true, err_open = true, killed = false;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (to_child >= 0) fds.push_back({to_child, POLLOUT, 0});
    if (out_open) fds.push_back({out[0], POLLIN, 0});
    if (err_open) fds.push_back({err[0], POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    for (const auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == to_child) {
        const ssize_t n = ::write(to_child, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 || written == input.size()) {
          ::close(to_child);
          to_child = -1;
        }
        continue;
      }
      char buf[65536];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      std::string& sink = p.fd == out[0] ? result.out : result.err;
      if (n > 0) {
        sink.append(buf, static_cast<std::size_t>(n));
      } else {
        (p.fd == out[0] ? out_open : err_open) = false;
      }
    }
  }
  if (to_child >= 0) ::close(to_child);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return result;
}

// A blocking socket client with time-outs on every wait.
class RawClient {
 public:
  RawClient() = default;
  RawClient(RawClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  RawClient& operator=(RawClient&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~RawClient() { close(); }

  // A socket of `family` (AF_UNIX or AF_INET), not yet connected.
  static RawClient open(int family) {
    RawClient c;
    c.fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return c;
  }

  // Takes over a connected socket.
  static RawClient adopt(int fd) {
    RawClient c;
    c.fd_ = fd;
    return c;
  }

  static RawClient unix_socket(const std::string& path) {
    RawClient c = open(AF_UNIX);
    c.connect_unix(path);
    return c;
  }

  static RawClient tcp(unsigned short port) {
    RawClient c = open(AF_INET);
    c.connect_tcp(port);
    return c;
  }

  // Connects an open socket; on failure the socket is closed.
  void connect_unix(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
  }

  void connect_tcp(unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
  }

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends all of `bytes`; false when the peer is gone.
  bool send(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  // Closes with a reset instead of an orderly end.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

  enum class End { Closed, TimedOut, Reset };
  struct Received {
    std::string bytes;
    End end;
  };

  // Reads until the peer closes, `timeout` passes, or (when given) `until`
  // bytes have arrived.
  Received read(std::chrono::milliseconds timeout, std::optional<std::size_t> until = {}) {
    Received r{{}, End::TimedOut};
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!until || r.bytes.size() < *until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return r;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) {
        r.end = End::Closed;
        return r;
      }
      if (n < 0) {
        r.end = End::Reset;
        return r;
      }
      r.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return r;
  }

  // Reads one line (line feed included); empty when none arrives in time.
  std::string read_line(std::chrono::milliseconds timeout = 5s) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (line.empty() || line.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c = 0;
      if (::recv(fd_, &c, 1, 0) != 1) return line;
      line.push_back(c);
    }
    return line;
  }

 private:
  int fd_ = -1;
};

// Sends a little every few milliseconds until a send fails because the peer
// has closed, or `give_up` passes; whether the peer closed.
inline bool keep_sending_until_closed(RawClient& client, std::chrono::milliseconds give_up = 30s) {
  const std::string chunk(1024, 'x');
  const auto end = std::chrono::steady_clock::now() + give_up;
  while (std::chrono::steady_clock::now() < end) {
    if (!client.send(chunk)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// While alive, the process cannot open another descriptor: every attempt
// fails with EMFILE (the soft limit sits at the lowest free descriptor).
// UBSan needs a descriptor for the first check of each dynamic type, so this
// lets the process settle first and formats the error text once beforehand.
class DescriptorStarvation {
 public:
  DescriptorStarvation() {
    (void)std::error_code(EMFILE, std::system_category()).message();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest = ::dup(0);
    ::close(lowest);
    rlimit starved = saved_;
    starved.rlim_cur = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &starved);
  }
  ~DescriptorStarvation() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorStarvation(const DescriptorStarvation&) = delete;
  DescriptorStarvation& operator=(const DescriptorStarvation&) = delete;

 private:
  rlimit saved_{};
};

using kelvarn::testing::peers::TempDir;

}  // namespace kelvarn::api::testing
