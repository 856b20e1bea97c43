#include "testing/peers/peer_main.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace kelvarn::testing::peers {

std::string_view Arguments::flag() {
  const std::string_view f = argv_[next_++];
  if (f == "-h" || f == "--help") {
    std::fputs(std::string(usage_).c_str(), stdout);
    std::exit(0);
  }
  return f;
}

std::string Arguments::value() {
  // value follows a flag, so next_ is at least 1 and argv_[next_ - 1] names the flag that lacks
  // its value.
  if (next_ >= argc_) usage_error(std::string(argv_[next_ - 1]) + " needs a value");
  return argv_[next_++];
}

void Arguments::usage_error(const std::string& what) const {
  std::fprintf(stderr, "%s\n%s", what.c_str(), std::string(usage_).c_str());
  std::exit(2);
}

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

int run_stand_in(int argc, char** argv, const StandIn& stand_in) {
  Arguments args(argc, argv, stand_in.usage);
  while (args.more()) {
    const std::string_view flag = args.flag();
    if (!stand_in.take_flag(flag, args)) args.usage_error("unknown option " + std::string(flag));
  }
  stand_in.check(args);

  // Blocked in this thread and in the threads the stand-in starts, so that
  // only the wait below takes them.
  const sigset_t signals = stop_signals();
  // The signals are blocked before start, so every thread that start creates inherits the mask.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    const std::string ready = stand_in.start();
    std::printf("ready%s%s\n", ready.empty() ? "" : " ", ready.c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&signals, &signal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", std::string(stand_in.name).c_str(), e.what());
    return 1;
  }
  return 0;
}

}  // namespace kelvarn::testing::peers
