#pragma once
// Running programs for the end-to-end tests: the service binary in the
// background with its output collected, and short commands (socat, curl) to
// completion. Every wait is bounded.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvarn::e2e {

using Environment = std::map<std::string, std::string>;

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// Adds the sanitizers' settings of this process (ASAN_OPTIONS, UBSAN_OPTIONS,
// LSAN_OPTIONS), those that are set, to a child's environment.
void add_sanitizer_settings(Environment& env);

// The exit status, or 128 + the signal number when a signal ended it.
int decode_wait_status(int status);

struct CommandResult {
  int status = -1;  // -1 when it did not end in time (it is then killed)
  std::string out;
  std::string err;
};

// Runs `argv` with `input` on its standard input and `env` as its whole
// environment. With `close_stdout` its standard output is a pipe whose
// reading end is already closed.
CommandResult run_command(const std::vector<std::string>& argv, std::string_view input,
                          const Environment& env, std::chrono::milliseconds limit,
                          bool close_stdout = false);

// A program running in the background; its standard output and error are
// collected as they come. Killed when destroyed while still running.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const Environment& env);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until standard output contains `text` at least `count` times.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit,
                       std::size_t count = 1);
  // Waits until the process catches SIGTERM and SIGINT (its SigCgt mask in
  // /proc); until then either signal would end it the default way.
  bool wait_for_signal_handlers(std::chrono::milliseconds limit) const;
  // Sends `signal` (when still running) and waits for the end; the exit
  // status as decode_wait_status gives it, or nothing when it did not end.
  std::optional<int> stop(int signal, std::chrono::milliseconds limit);
  // Waits for the end without sending anything.
  std::optional<int> wait(std::chrono::milliseconds limit);

  std::string out() const;
  std::string err() const;

 private:
  void collect(int out_fd, int err_fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex m_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace kelvarn::e2e
