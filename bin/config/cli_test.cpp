/*
 * Tests parse_command_line through three helpers: parse, server_options (which expects a server
 * CommandLine) and exit_of (which expects a CliExit). When a helper gets the other variant, it
 * records a failure and returns a default value so that the test goes on. The tests cover option
 * values, usage errors, help with no arguments, version and help text checked exactly, and the
 * short and long help of the subcommands.
 */
#include "bin/config/cli.hpp"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvarn::bin {
namespace {

using testing::HasSubstr;
using testing::Not;

// The vector binds to the span parameter; taking it by value lets callers pass braced lists.
CliOutcome parse(std::vector<std::string> args) {
  return parse_command_line(args);
}

// Also checks that the command is Server; on a CliExit it reports the stderr text.
ServerOptions server_options(std::vector<std::string> args) {
  const auto outcome = parse(std::move(args));
  const auto* line = std::get_if<CommandLine>(&outcome);
  if (line == nullptr) {
    ADD_FAILURE() << "not a command: " << std::get<CliExit>(outcome).err;
    return {};
  }
  EXPECT_EQ(line->command, Subcommand::Server);
  return line->server;
}

CliExit exit_of(std::vector<std::string> args) {
  const auto outcome = parse(args);
  const auto* exit = std::get_if<CliExit>(&outcome);
  if (exit == nullptr) {
    ADD_FAILURE() << "parsed as a command: " << testing::PrintToString(args);
    return {};
  }
  return *exit;
}

TEST(CliTest, ServerOptions) {
  EXPECT_EQ(server_options({"server"}), ServerOptions{});
  EXPECT_EQ(server_options({"server", "--jsonrpc-port", "8082"}).jsonrpc_port, 8082);
  EXPECT_EQ(server_options({"server", "--port", "8081"}).jsonrpc_port, 8081);
  // Not ending in '=', this argument passes unchanged to the parser, which accepts "+0" as port 0.
  EXPECT_EQ(server_options({"server", "--port=+0"}).jsonrpc_port, 0);
  EXPECT_EQ(server_options({"server", "--bind", "127.0.0.1"}),
            server_options({"server", "--bind-address", "127.0.0.1"}));
  // The empty value is kept as "" rather than unset, and the "--abstract" that follows is not
  // taken as the value.
  EXPECT_EQ(server_options({"server", "--bind-address=", "--abstract"}),
            (ServerOptions{.bind_address = "", .abstract = true}));
  EXPECT_EQ(server_options({"server", "--abstract", "--socket", "/s.sock", "--binrpc-port", "9100",
                            "--bind-address", "::"}),
            (ServerOptions{
                .binrpc_port = 9100, .bind_address = "::", .socket = "/s.sock", .abstract = true}));

  const auto capabilities = parse({"capabilities"});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(capabilities));
  EXPECT_EQ(std::get<CommandLine>(capabilities).command, Subcommand::Capabilities);
  const auto socket = parse({"socket"});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(socket));
  EXPECT_EQ(std::get<CommandLine>(socket).command, Subcommand::Socket);
}

// Covers bad and missing values, exclusive and repeated options, unknown names, extra positionals,
// options under the wrong subcommand and an unknown help target.
TEST(CliTest, UsageErrorsExitWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"server", "--port", "8081", "--jsonrpc-port", "8082"},
      {"server", "--port", "65536"},
      {"server", "--port", "abc"},
      {"server", "--port", "-1"},
      {"server", "--binrpc-port", ""},
      {"server", "--jsonrpc-port"},
      {"server", "--port", "1", "--port", "2"},
      {"server", "--bind", "a", "--bind-address", "b"},
      {"server", "extra"},
      {"server", "--version"},
      {"socket", "--socket", "/x"},
      {"capabilities", "--abstract"},
      {"bogus"},
      {"--bogus"},
      {"help", "bogus"},
  };
  for (const auto& args : cases) {
    const CliExit exit = exit_of(args);
    EXPECT_EQ(exit.status, 2) << testing::PrintToString(args);
    EXPECT_TRUE(exit.out.empty());
    EXPECT_THAT(exit.err, HasSubstr("error: ")) << testing::PrintToString(args);
    EXPECT_THAT(exit.err, HasSubstr("Usage: kelvarn"));
  }
  // The usage line names the subcommand the parser had reached.
  EXPECT_THAT(exit_of({"server", "--port", "abc"}).err, HasSubstr("Usage: kelvarn server"));
}

TEST(CliTest, NoArgumentPrintsHelpToStderr) {
  const CliExit exit = exit_of({});
  EXPECT_EQ(exit.status, 2);
  EXPECT_TRUE(exit.out.empty());
  // Same text as the "-h" page, only on the other stream and with status 2.
  EXPECT_EQ(exit.err, std::get<CliExit>(parse({"-h"})).out);
}

TEST(CliTest, VersionAndTopHelp) {
  for (const auto& flag : {"-V", "--version"}) {
    const CliExit exit = exit_of({flag});
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out, "kelvarn 0.9.16\n");
  }
  const CliExit help = exit_of({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.err.empty());
  // Checks the column alignment: the commands table is padded to "capabilities" and the options
  // table to "-V, --version".
  EXPECT_EQ(help.out,
            "Permanence layer \u2014 selective memory & certificates for Ambrium\n"
            "\n"
            "Usage: kelvarn <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  server        Start the `Kelvarn` dual-protocol service (binrpc and JSON-RPC)\n"
            "  capabilities  List capabilities provided by this vantid (`Carvol` standard)\n"
            "  socket        Show socket path for `LattixAPI` IPC (`Carvol` standard)\n"
            "  help          Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -h, --help     Print help\n"
            "  -V, --version  Print version\n");
  // All three give the same page because the top page has no further paragraphs.
  EXPECT_EQ(exit_of({"--help"}).out, help.out);
  EXPECT_EQ(exit_of({"help"}).out, help.out);
}

TEST(CliTest, ServerHelpShortAndLong) {
  const CliExit brief = exit_of({"server", "-h"});
  EXPECT_EQ(brief.status, 0);
  // Short form: one line per option, with labels padded to the widest, and the help row hints at
  // "--help".
  EXPECT_EQ(
      brief.out,
      "Start the `Kelvarn` dual-protocol service (binrpc and JSON-RPC)\n"
      "\n"
      "Usage: kelvarn server [OPTIONS]\n"
      "\n"
      "Options:\n"
      "      --binrpc-port <BINRPC_PORT>    binrpc structured RPC port (env: "
      "`KELVARN_BINRPC_PORT`, `BINRPC_PORT`)\n"
      "      --port <PORT>                  JSON-RPC 2.0 TCP port (`Carvol` standard flag)\n"
      "      --jsonrpc-port <JSONRPC_PORT>  JSON-RPC 2.0 port (env: `KELVARN_JSONRPC_PORT`, "
      "`JSONRPC_PORT`)\n"
      "      --bind-address <BIND_ADDRESS>  Bind address (env: `KELVARN_BIND_ADDRESS`, "
      "`BIND_ADDRESS`)\n"
      "      --socket <SOCKET>              UDS socket path override (env: `KELVARN_SOCKET`)\n"
      "      --abstract                     Use abstract UDS namespace (Linux only, `Carvol` "
      "standard)\n"
      "  -h, --help                         Print help (see more with '--help')\n");

  const CliExit full = exit_of({"server", "--help"});
  EXPECT_EQ(full.status, 0);
  // Long form: help below each label, a period and a paragraph only where one exists, and a blank
  // line between rows.
  EXPECT_THAT(full.out, HasSubstr("      --port <PORT>\n"
                                  "          JSON-RPC 2.0 TCP port (`Carvol` standard flag).\n"
                                  "\n"
                                  "          Alias for `--jsonrpc-port`. Follows "
                                  "`CARVOL_ARCHITECTURE_STANDARD.md` v1.1.\n"
                                  "\n"
                                  "      --jsonrpc-port <JSONRPC_PORT>\n"
                                  "          JSON-RPC 2.0 port (env: `KELVARN_JSONRPC_PORT`, "
                                  "`JSONRPC_PORT`)\n"
                                  "\n"));
  EXPECT_THAT(full.out, HasSubstr("          Also accepts `--bind` for Sylvarch compatibility.\n"));
  EXPECT_THAT(full.out,
              HasSubstr("  -h, --help\n          Print help (see a summary with '-h')\n"));
  // "help server" renders the long form.
  EXPECT_EQ(exit_of({"help", "server"}).out, full.out);

  // Both patterns are needed because "--bind-address" starts with "--bind", so a bare "--bind"
  // substring check would always match.
  for (const auto& page : {brief.out, full.out}) {
    EXPECT_THAT(page, Not(HasSubstr("--bind ")));
    EXPECT_THAT(page, Not(HasSubstr("--bind\n")));
  }
}

// With no further paragraphs, "--help" still gives the one-line table with no hint.
TEST(CliTest, SubcommandHelp) {
  const CliExit socket = exit_of({"socket", "--help"});
  EXPECT_EQ(socket.status, 0);
  EXPECT_EQ(socket.out,
            "Show socket path for `LattixAPI` IPC (`Carvol` standard)\n"
            "\n"
            "Usage: kelvarn socket\n"
            "\n"
            "Options:\n"
            "  -h, --help  Print help\n");
  EXPECT_THAT(exit_of({"capabilities", "-h"}).out,
              HasSubstr("List capabilities provided by this vantid (`Carvol` standard)\n"));
  // The help subcommand accepts every subcommand name, not only server.
  EXPECT_EQ(exit_of({"help", "capabilities"}).status, 0);
}

}  // namespace
}  // namespace kelvarn::bin
