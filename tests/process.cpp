/*
 * Starts child programs with posix_spawnp, with pipes as their standard streams, and collects what
 * they write. run_command writes the input and reads both outputs in one poll loop bounded by a
 * deadline, then reaps the child or kills it. BackgroundProcess hands the read ends to a reader
 * thread, collect, which appends output to out_/err_ under m_ and wakes changed_, so
 * wait_for_output can block on it. status_ is set only by wait or stop. The destructor kills and
 * reaps the child when status_ is empty, then joins the reader.
 */
#include "tests/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "testing/support/environment.hpp"

namespace kelvarn::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// -1 marks a closed end, and close_fd keeps that true after closing.
struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps stray pipe ends out of the child; it keeps only what dup2 places on 0, 1 and
  // 2. A leaked write end would stop the reader from ever seeing end of stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  return {fds[0], fds[1]};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> environment_lines(const Environment& env) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : env) lines.push_back(name + "=" + value);
  return lines;
}

// The pointers point into `texts` and end with the null that exec needs, so `texts` must outlive
// the result and stay unchanged.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Starts `argv` with the given descriptors as its standard streams.
pid_t spawn(const std::vector<std::string>& argv, const Environment& env, int in, int out,
            int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  // These are copies because c_strings needs mutable strings that live until posix_spawnp returns.
  std::vector<std::string> args = argv;
  std::vector<std::string> vars = environment_lines(env);
  auto arg_ptrs = c_strings(args);
  auto var_ptrs = c_strings(vars);
  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), var_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno, so rc goes to strerror.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Waits for `pid` until `deadline`; the raw wait status.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
  while (true) {
    int status = 0;
    // WNOHANG with a 5 ms sleep lets the deadline be checked; EINTR is retried, and any other
    // failure, such as ECHILD, gives nullopt.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Reads what is available on `fd` into `sink`; false at end of stream.
bool drain(int fd, std::string& sink) {
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    sink.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  // A read of 0 is end of stream, and so is any error except EINTR or EAGAIN.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

void add_sanitizer_settings(Environment& env) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (auto value = testing::environment_value(name)) env[name] = std::move(*value);
  }
}

// sin_port is zeroed, so bind lets the kernel choose a port. The socket is then closed, so another
// process may take the port before it is used.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int decode_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

CommandResult run_command(const std::vector<std::string>& argv, std::string_view input,
                          const Environment& env, std::chrono::milliseconds limit,
                          bool close_stdout) {
  const auto deadline = Clock::now() + limit;
  Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();
  const pid_t pid = spawn(argv, env, in.read, out.write, err.write);
  // Closes the parent's copies of the child's ends; an open out.write would keep out.read from
  // ever reaching end of stream.
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  // The child's writes to standard output then fail, because no reader is left.
  if (close_stdout) close_fd(out.read);

  CommandResult result;
  std::string_view pending = input;
  // Empty input closes standard input at once, so the child sees end of stream.
  if (pending.empty()) close_fd(in.write);
  while (out.read >= 0 || err.read >= 0 || in.write >= 0) {
    std::vector<pollfd> fds;
    if (in.write >= 0) fds.push_back({in.write, POLLOUT, 0});
    if (out.read >= 0) fds.push_back({out.read, POLLIN, 0});
    if (err.read >= 0) fds.push_back({err.read, POLLIN, 0});
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // wait_until below uses the same deadline, so a child still running here is killed at once.
    if (left.count() <= 0) break;
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in.write) {
        const ssize_t n = ::write(in.write, pending.data(), pending.size());
        if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
        // A write error, such as the child closing its input, or all input sent closes the pipe; a
        // short write keeps the rest in `pending`.
        if (n < 0 || pending.empty()) close_fd(in.write);
      } else if (p.fd == out.read) {
        if (!drain(out.read, result.out)) close_fd(out.read);
      } else if (p.fd == err.read) {
        if (!drain(err.read, result.err)) close_fd(err.read);
      }
    }
  }
  close_fd(in.write);
  close_fd(out.read);
  close_fd(err.read);
  // If the child has not ended by the deadline it is killed, and status stays -1.
  if (auto status = wait_until(pid, deadline)) {
    result.status = decode_wait_status(*status);
  } else {
    ::kill(pid, SIGKILL);
    (void)wait_until(pid, Clock::now() + std::chrono::seconds(5));
  }
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const Environment& env) {
  Pipe out = make_pipe(), err = make_pipe();
  // Standard input is /dev/null, so the child reads end of stream at once.
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = spawn(argv, env, null_in, out.write, err.write);
  ::close(null_in);
  close_fd(out.write);
  close_fd(err.write);
  // The thread owns both read ends and closes each one when it reaches end of stream.
  reader_ = std::thread([this, out_fd = out.read, err_fd = err.read] { collect(out_fd, err_fd); });
}

BackgroundProcess::~BackgroundProcess() {
  // If the child was never reaped, it is killed; status_ is left empty.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    (void)wait_until(pid_, Clock::now() + std::chrono::seconds(5));
  }
  // Joins after the kill, so the pipes can reach end of stream.
  if (reader_.joinable()) reader_.join();
}

void BackgroundProcess::collect(int out_fd, int err_fd) {
  std::string out, err;
  while (out_fd >= 0 || err_fd >= 0) {
    std::vector<pollfd> fds;
    if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
    if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      std::string& sink = p.fd == out_fd ? out : err;
      const bool open = drain(p.fd, sink);
      {
        // Each chunk is published under m_ before notify_all, so waiters see it when they wake.
        std::lock_guard lock(m_);
        out_ += out;
        err_ += err;
      }
      out.clear();
      err.clear();
      changed_.notify_all();
      if (!open) {
        ::close(p.fd);
        (p.fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  std::lock_guard lock(m_);
  // closed_ lets wait_for_output stop early once the output can no longer grow.
  closed_ = true;
  changed_.notify_all();
}

bool BackgroundProcess::wait_for_output(std::string_view text, std::chrono::milliseconds limit,
                                        std::size_t count) {
  const auto seen = [&] {
    std::size_t n = 0;
    // Counts matches that do not overlap: "aa" in "aaaa" counts as 2. The count stops at `count`.
    for (auto at = out_.find(text); at != std::string::npos && n < count;
         at = out_.find(text, at + text.size())) {
      ++n;
    }
    return n == count;
  };
  std::unique_lock lock(m_);
  // seen() is checked again, so a wake on closed_ alone, without the text, returns false.
  return changed_.wait_for(lock, limit, [&] { return seen() || closed_; }) && seen();
}

bool BackgroundProcess::wait_for_signal_handlers(std::chrono::milliseconds limit) const {
  const auto catches_stop_signals = [this] {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("SigCgt:")) continue;
      // The line holds a hex mask in which signal n is bit n-1; SIGTERM (15) is bit 14, 0x4000.
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      const auto bit = [](int signal) { return 1ull << (signal - 1); };
      return (mask & bit(SIGTERM)) != 0 && (mask & bit(SIGINT)) != 0;
    }
    return false;
  };
  const auto deadline = Clock::now() + limit;
  while (!catches_stop_signals()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::optional<int> BackgroundProcess::stop(int signal, std::chrono::milliseconds limit) {
  // No signal is sent once the child is reaped, since its pid may belong to another process by
  // then.
  if (!status_) ::kill(pid_, signal);
  return wait(limit);
}

std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds limit) {
  if (!status_) {
    // A timeout leaves status_ empty, so a later call can wait again.
    if (auto raw = wait_until(pid_, Clock::now() + limit)) status_ = decode_wait_status(*raw);
  }
  // The join happens only after the child has ended, because the reader blocks until its pipes
  // close.
  if (status_ && reader_.joinable()) reader_.join();
  return status_;
}

std::string BackgroundProcess::out() const {
  std::lock_guard lock(m_);
  return out_;
}

std::string BackgroundProcess::err() const {
  std::lock_guard lock(m_);
  return err_;
}

}  // namespace kelvarn::e2e
