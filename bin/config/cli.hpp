#pragma once
// The `kelvarn` command line: the subcommands `server`, `capabilities` and
// `socket`, the options of `server`, help and version.

#include <span>
#include <string>
#include <variant>

#include "bin/config/server_options.hpp"

namespace kelvarn::bin {


enum class Subcommand { Server, Capabilities, Socket };

// A command line that asks for work.
struct CommandLine {
  Subcommand command = Subcommand::Server;
  ServerOptions server;  // empty unless `server`

  friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

// A command line answered by the parser alone: what to write and the exit
// status. Help and version go to stdout with status 0; usage errors, and the
// help when no argument is given, go to stderr with status 2.
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

using CliOutcome = std::variant<CommandLine, CliExit>;

// `args` are the arguments after the program name.
CliOutcome parse_command_line(std::span<const std::string> args);

}  // namespace kelvarn::bin
