#pragma once
// Clients for the listener tests: external tools (socat, curl) run as
// subprocesses, a blocking raw socket client for what those tools cannot
// express, and a process that cannot open another descriptor.

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/peers/peer_testing.hpp"

namespace kelvarn::testing {

using peers::TempDir;

struct ProcessResult {
  int exit_code = -1;  // -1 when killed at the time-out
  std::string out;
  std::string err;
};

// Runs a program with `input` on its stdin and collects its stdout and stderr.
ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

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
  static RawClient open(int family);

  // Takes over a connected socket.
  static RawClient adopt(int fd) {
    RawClient c;
    c.fd_ = fd;
    return c;
  }

  static RawClient unix_socket(const std::string& path);
  static RawClient tcp(unsigned short port);

  // Connects an open socket; on failure the socket is closed.
  void connect_unix(const std::string& path);
  void connect_tcp(unsigned short port);

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends all of `bytes`; false when the peer is gone.
  bool send(std::string_view bytes);

  void shutdown_write();

  void close();

  // Closes with a reset instead of an orderly end.
  void reset();

  enum class End { Closed, TimedOut, Reset };
  struct Received {
    std::string bytes;
    End end;
  };

  // Reads until the peer closes, `timeout` passes, or (when given) `until`
  // bytes have arrived.
  Received read(std::chrono::milliseconds timeout, std::optional<std::size_t> until = {});

  // Reads one line (line feed included); empty when none arrives in time.
  std::string read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  int fd_ = -1;
};

// Sends a little every few milliseconds until a send fails because the peer
// has closed, or `give_up` passes; whether the peer closed.
bool keep_sending_until_closed(RawClient& client,
                               std::chrono::milliseconds give_up = std::chrono::seconds(30));

// While alive, the process cannot open another descriptor: every attempt
// fails with EMFILE (the soft limit sits at the lowest free descriptor).
// UBSan needs a descriptor for the first check of each dynamic type, so this
// lets the process settle first and formats the error text once beforehand.
class DescriptorStarvation {
 public:
  DescriptorStarvation();
  ~DescriptorStarvation();
  DescriptorStarvation(const DescriptorStarvation&) = delete;
  DescriptorStarvation& operator=(const DescriptorStarvation&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace kelvarn::testing
