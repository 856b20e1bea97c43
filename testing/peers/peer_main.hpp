#pragma once
// The main of every stand-in executable: reads the command line with the
// stand-in's own flags, starts the stand-in, prints its ready line and runs
// until SIGTERM or SIGINT.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarn::testing::peers {

// The command line, read flag by flag. "-h" and "--help" print the usage and
// end the process with status 0; a usage error prints what is wrong and the
// usage on stderr and ends it with status 2.
class Arguments {
 public:
  Arguments(int argc, char** argv, std::string_view usage)
      : argc_(argc), argv_(argv), usage_(usage) {}

  bool more() const { return next_ < argc_; }
  std::string_view flag();
  // The value that follows the flag just read.
  std::string value();
  // The value that follows the flag just read, as a mode that `parse` knows.
  template <class Mode>
  Mode mode(std::optional<Mode> (*parse)(std::string_view)) {
    const std::string name = value();
    const auto parsed = parse(name);
    if (!parsed) usage_error("unknown mode " + name);
    return *parsed;
  }
  [[noreturn]] void usage_error(const std::string& what) const;

 private:
  int argc_;
  char** argv_;
  std::string_view usage_;
  int next_ = 1;
};

struct StandIn {
  // The executable's name, in front of a failure to start.
  std::string_view name;
  std::string_view usage;
  // Takes one of the stand-in's flags and the values it needs from `args`;
  // false for a flag that is not the stand-in's.
  std::function<bool(std::string_view flag, Arguments& args)> take_flag;
  // After the last flag: refuses a missing one through args.usage_error.
  std::function<void(const Arguments& args)> check = [](const Arguments&) {};
  // Starts the stand-in, which the caller keeps until the process ends; what
  // the ready line says after "ready", if anything.
  std::function<std::string()> start;
};

// Reads the command line, starts the stand-in and prints "ready" (and what
// start() returned) on stdout once it listens, then waits for SIGTERM or
// SIGINT; the process's exit status. A failure to start is printed on stderr,
// with status 1.
int run_stand_in(int argc, char** argv, const StandIn& stand_in);

}  // namespace kelvarn::testing::peers
