#pragma once
// What the stand-in executables share: a small command-line reader and the
// wait for the stop signal.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "testing/peers/peer_server.hpp"

namespace kelvarn::testing::peers {

class Arguments {
 public:
  Arguments(int argc, char** argv, std::string_view usage)
      : argc_(argc), argv_(argv), usage_(usage) {}

  bool more() const { return next_ < argc_; }
  std::string_view flag() {
    const std::string_view f = argv_[next_++];
    if (f == "-h" || f == "--help") {
      std::fputs(std::string(usage_).c_str(), stdout);
      std::exit(0);
    }
    return f;
  }
  std::string value() {
    if (next_ >= argc_) usage_error(std::string(argv_[next_ - 1]) + " needs a value");
    return argv_[next_++];
  }
  Behaviour behaviour() {
    const std::string name = value();
    const auto b = parse_behaviour(name);
    if (!b) usage_error("unknown mode " + name);
    return *b;
  }
  [[noreturn]] void usage_error(const std::string& what) const {
    std::fprintf(stderr, "%s\n%s", what.c_str(), std::string(usage_).c_str());
    std::exit(2);
  }

 private:
  int argc_;
  char** argv_;
  std::string_view usage_;
  int next_ = 1;
};

// Blocks SIGTERM and SIGINT in the calling thread and in the threads it
// starts afterwards, so that only wait_for_stop_signal takes them.
inline void block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

inline void wait_for_stop_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int signal = 0;
  sigwait(&set, &signal);
}

}  // namespace kelvarn::testing::peers
