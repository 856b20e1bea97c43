/*
 * Implements the test clients with plain POSIX calls. run_process spawns a program over three
 * pipes and uses poll under one deadline to feed its stdin while draining stdout and stderr, so a
 * child that fills one pipe while another goes unread cannot stall the test. RawClient owns one
 * socket descriptor and closes it on a failed connect, on move-assignment and on destruction; each
 * wait polls against a deadline taken from steady_clock. DescriptorStarvation lowers the soft
 * descriptor limit while it lives and restores the saved limit afterwards.
 */
#include "testing/support/clients.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace kelvarn::testing {

using namespace std::chrono_literals;

ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input,
                          std::chrono::milliseconds timeout) {
  ::signal(SIGPIPE, SIG_IGN);  // a child that exits early must not kill the test
  // Close-on-exec on every end; dup2 in the child gives only the three standard descriptors
  // without it.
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
  // The child's pipe ends are already closed here, which is what lets reads see end of file once
  // the child exits.
  if (rc != 0) throw std::runtime_error("spawn failed: " + argv[0]);

  ProcessResult result;
  std::size_t written = 0;
  int to_child = in[1];
  // With no input, stdin is closed at once so the child sees end of file; otherwise writes are
  // non-blocking so a full pipe never stalls the draining loop.
  if (input.empty()) {
    ::close(to_child);
    to_child = -1;
  } else {
    fcntl(to_child, F_SETFL, O_NONBLOCK);
  }
  bool out_open = true, err_open = true, killed = false;
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Ends when both outputs reach end of file or the deadline passes; input not yet written is
  // dropped.
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (to_child >= 0) fds.push_back({to_child, POLLOUT, 0});
    if (out_open) fds.push_back({out[0], POLLIN, 0});
    if (err_open) fds.push_back({err[0], POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // At the deadline the child is killed and the result's exit code becomes -1.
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
        // A write error, such as EPIPE from a child that stopped reading (SIGPIPE is ignored),
        // ends feeding, as does the last byte.
        if (n < 0 || written == input.size()) {
          ::close(to_child);
          to_child = -1;
        }
        continue;
      }
      char buf[65536];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      std::string& sink = p.fd == out[0] ? result.out : result.err;
      // Zero or an error both mark that stream as finished.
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
  // Death by a signal, including the time-out kill, gives -1.
  result.exit_code = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return result;
}

RawClient RawClient::open(int family) {
  RawClient c;
  c.fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return c;
}

RawClient RawClient::unix_socket(const std::string& path) {
  RawClient c = open(AF_UNIX);
  c.connect_unix(path);
  return c;
}

RawClient RawClient::tcp(unsigned short port) {
  RawClient c = open(AF_INET);
  c.connect_tcp(port);
  return c;
}

void RawClient::connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies the terminating null too; path plus null must fit sun_path.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A failed connect leaves the client unconnected rather than throwing; callers check
  // connected().
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

void RawClient::connect_tcp(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

bool RawClient::send(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns sending to a closed peer into an error return instead of SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void RawClient::shutdown_write() {
  ::shutdown(fd_, SHUT_WR);
}

void RawClient::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void RawClient::reset() {
  // Lingering on with a zero time-out makes close discard unsent data and send a reset instead of
  // an orderly end.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

RawClient::Received RawClient::read(std::chrono::milliseconds timeout,
                                    std::optional<std::size_t> until) {
  // TimedOut is the answer when the deadline passes; Closed and Reset replace it.
  Received r{{}, End::TimedOut};
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!until || r.bytes.size() < *until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;
    pollfd p{fd_, POLLIN, 0};
    // A poll time-out or interruption loops back to recompute the time left.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) {
      r.end = End::Closed;
      return r;
    }
    if (n < 0) {
      // Any recv error is reported as Reset.
      r.end = End::Reset;
      return r;
    }
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

std::string RawClient::read_line(std::chrono::milliseconds timeout) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (line.empty() || line.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // A time-out discards any partial line and gives empty.
    if (left.count() <= 0) return {};
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    // One byte per recv so nothing past the line feed is consumed; on close or error the partial
    // line is returned.
    if (::recv(fd_, &c, 1, 0) != 1) return line;
    line.push_back(c);
  }
  return line;
}

bool keep_sending_until_closed(RawClient& client, std::chrono::milliseconds give_up) {
  const std::string chunk(1024, 'x');
  const auto end = std::chrono::steady_clock::now() + give_up;
  while (std::chrono::steady_clock::now() < end) {
    // A failed send means the peer has closed, the outcome sought.
    if (!client.send(chunk)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

DescriptorStarvation::DescriptorStarvation() {
  (void)std::error_code(EMFILE, std::system_category()).message();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::getrlimit(RLIMIT_NOFILE, &saved_);
  // dup gives the lowest free descriptor number; with that as the soft limit, say 5, descriptors 0
  // to 4 are in use and none from 5 up may be opened.
  const int lowest = ::dup(0);
  ::close(lowest);
  rlimit starved = saved_;
  starved.rlim_cur = static_cast<rlim_t>(lowest);
  ::setrlimit(RLIMIT_NOFILE, &starved);
}

DescriptorStarvation::~DescriptorStarvation() {
  ::setrlimit(RLIMIT_NOFILE, &saved_);
}

}  // namespace kelvarn::testing
