/*
 * Turns the arguments after the program name into either a CommandLine asking for work or a
 * CliExit that is only printed. Both CLI::App and the help renderer work from the kCommands and
 * kServerOptions tables, but the pages are rendered here: the parser's help and version requests
 * come back as exceptions, which are caught and answered with render_help. Before parsing, the
 * arguments are rewritten and reversed. After parsing, the help subcommand, capabilities, socket
 * and then server are checked in that order, and the server's option strings are turned into
 * ServerOptions.
 */
#include "bin/config/cli.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "bin/config/settings.hpp"
#include "core/version.hpp"

namespace kelvarn::bin {

namespace {

// Used in every usage line and in the version text.
constexpr std::string_view kName = "kelvarn";
constexpr std::string_view kAbout =
    "Permanence layer \u2014 selective memory & certificates for Ambrium";

// One line of an options or commands table: its label, its short help, and
// the further paragraph of its long help (empty when it has none).
struct Row {
  std::string label;
  std::string help;
  std::string more;
};

struct CommandInfo {
  std::string_view name;
  std::string_view about;
};

// Order matters: about_of and parse_command_line pick entries by index (0 server, 1 capabilities,
// 2 socket, 3 help), and the Commands table lists them in this order.
constexpr std::array<CommandInfo, 4> kCommands = {{
    {"server", "Start the `Kelvarn` dual-protocol service (binrpc and JSON-RPC)"},
    {"capabilities", "List capabilities provided by this vantid (`Carvol` standard)"},
    {"socket", "Show socket path for `LattixAPI` IPC (`Carvol` standard)"},
    {"help", "Print this message or the help of the given subcommand(s)"},
}};

struct OptionInfo {
  std::string_view name;
  // An empty value_name leaves the label without a "<...>" part.
  std::string_view value_name;  // empty for a flag
  std::string_view help;
  // Any non-empty `more` gives the server page a long form different from its short one.
  std::string_view more;
};

// Help labels only: the parser's own options are declared separately in parse_command_line, so the
// two must be kept in step. `--bind` is deliberately absent, which keeps it off both help pages.
constexpr std::array<OptionInfo, 6> kServerOptions = {{
    {"--binrpc-port", "BINRPC_PORT",
     "binrpc structured RPC port (env: `KELVARN_BINRPC_PORT`, `BINRPC_PORT`)", ""},
    {"--port", "PORT", "JSON-RPC 2.0 TCP port (`Carvol` standard flag)",
     "Alias for `--jsonrpc-port`. Follows `CARVOL_ARCHITECTURE_STANDARD.md` v1.1."},
    {"--jsonrpc-port", "JSONRPC_PORT",
     "JSON-RPC 2.0 port (env: `KELVARN_JSONRPC_PORT`, `JSONRPC_PORT`)", ""},
    {"--bind-address", "BIND_ADDRESS", "Bind address (env: `KELVARN_BIND_ADDRESS`, `BIND_ADDRESS`)",
     "Also accepts `--bind` for Sylvarch compatibility."},
    {"--socket", "SOCKET", "UDS socket path override (env: `KELVARN_SOCKET`)",
     "Explicit socket path for launcher/orchestrator wiring. When omitted, resolved from "
     "`KELVARN_SOCKET` env, then `$XDG_RUNTIME_DIR/$SYLVARCH_SOCKET_DIR/kelvarn.sock`, then "
     "platform default."},
    {"--abstract", "", "Use abstract UDS namespace (Linux only, `Carvol` standard)",
     "When set, the UDS socket is created in the abstract namespace instead of the filesystem, "
     "avoiding cleanup issues on crash."},
}};

enum class Page { Top, Server, Capabilities, Socket, Help };

std::string_view about_of(Page page) {
  switch (page) {
    case Page::Top:
      return kAbout;
    case Page::Server:
      return kCommands[0].about;
    case Page::Capabilities:
      return kCommands[1].about;
    case Page::Socket:
      return kCommands[2].about;
    case Page::Help:
      return kCommands[3].about;
  }
  // Reached only for a value outside the enumerators, so every path returns.
  return kAbout;
}

// Also gives the Usage line of usage_error's message.
std::string usage_of(Page page) {
  switch (page) {
    case Page::Top:
      return fmt::format("{} <COMMAND>", kName);
    case Page::Server:
      return fmt::format("{} server [OPTIONS]", kName);
    case Page::Capabilities:
      return fmt::format("{} capabilities", kName);
    case Page::Socket:
      return fmt::format("{} socket", kName);
    case Page::Help:
      return fmt::format("{} help [COMMAND]", kName);
  }
  return std::string(kName);
}

// A table of rows: one line per row in the short form; in the long form the
// help below the label, followed by its further paragraph, rows apart.
void append_table(std::string& out, std::string_view title, const std::vector<Row>& rows,
                  bool long_form) {
  out += fmt::format("\n{}:\n", title);
  std::size_t width = 0;
  // The widest label sets the column, e.g. "-h, --help" (10) and "-V, --version" (13) give width
  // 13, so "-h, --help" is padded by 3 before the two-space gap.
  for (const auto& row : rows) width = std::max(width, row.label.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (!long_form) {
      out += fmt::format("  {:<{}}  {}\n", row.label, width, row.help);
      continue;
    }
    // Long-form rows are separated by a blank line, with none before the first.
    if (i > 0) out += "\n";
    out += fmt::format("  {}\n          {}", row.label, row.help);
    // The period is added only here because the short help strings carry none; rows without a
    // paragraph end without one.
    if (!row.more.empty()) out += fmt::format(".\n\n          {}", row.more);
    out += "\n";
  }
}

std::string render_help(Page page, bool long_form) {
  std::string out = fmt::format("{}\n\nUsage: {}\n", about_of(page), usage_of(page));
  std::vector<Row> options;
  // Only the top page lists the subcommands.
  if (page == Page::Top) {
    std::vector<Row> commands;
    for (const auto& command : kCommands) {
      commands.push_back(Row{std::string(command.name), std::string(command.about), {}});
    }
    append_table(out, "Commands", commands, false);
  }
  if (page == Page::Help) {
    append_table(out, "Arguments", {Row{"[COMMAND]", "The subcommand whose help to print", {}}},
                 false);
    // The help page has no Options table.
    return out;
  }
  bool has_more = false;
  if (page == Page::Server) {
    for (const auto& option : kServerOptions) {
      // Four spaces line the long option names up with "--help" after "-h, " in the help row.
      std::string label = fmt::format("    {}", option.name);
      if (!option.value_name.empty()) label += fmt::format(" <{}>", option.value_name);
      options.push_back(Row{std::move(label), std::string(option.help), std::string(option.more)});
      has_more = has_more || !option.more.empty();
    }
  }
  std::string help_line = "Print help";
  // has_more can only be true on the server page; the hint points to the form not being shown.
  if (has_more) help_line += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
  options.push_back(Row{"-h, --help", std::move(help_line), {}});
  // The version flag exists only on the top page.
  if (page == Page::Top) options.push_back(Row{"-V, --version", "Print version", {}});
  // Pages without further paragraphs look the same in both forms.
  append_table(out, "Options", options, long_form && has_more);
  return out;
}

// Status 2 with empty stdout, as CliExit documents; the parser's or the caller's message goes
// first.
CliExit usage_error(Page page, std::string_view message) {
  return CliExit{2,
                 {},
                 fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n",
                             message, usage_of(page))};
}

// Maps the help subcommand's argument to a page; "help help" gives the help page, and any other
// name gives nullopt.
std::optional<Page> page_named(std::string_view name) {
  if (name == "server") return Page::Server;
  if (name == "capabilities") return Page::Capabilities;
  if (name == "socket") return Page::Socket;
  if (name == "help") return Page::Help;
  return std::nullopt;
}

}  // namespace

CliOutcome parse_command_line(std::span<const std::string> args) {
  // Unlike "-h", this goes to stderr with status 2, but its text is the same short top page.
  if (args.empty()) return CliExit{2, {}, render_help(Page::Top, false)};

  CLI::App app{std::string(kAbout), std::string(kName)};
  // "-h" raises CallForHelp (short form) and "--help" raises CallForAllHelp (long form); the
  // catches below tell them apart.
  app.set_help_flag("-h", "Print help");
  app.set_help_all_flag("--help", "Print help");
  app.set_version_flag("-V,--version", fmt::format("{} {}", kName, core::kServiceVersion));
  // Zero subcommands are allowed while parsing so that top-level "-h" and "-V" work; the missing
  // subcommand is reported after parsing instead.
  app.require_subcommand(0, 1);

  CLI::App* server = app.add_subcommand("server", std::string(kCommands[0].about));
  CLI::App* capabilities = app.add_subcommand("capabilities", std::string(kCommands[1].about));
  CLI::App* socket = app.add_subcommand("socket", std::string(kCommands[2].about));
  CLI::App* help = app.add_subcommand("help", std::string(kCommands[3].about));
  std::string help_target;
  // help_target stays empty when no name follows "help".
  help->add_option("command", help_target);

  // A validator returns an empty string on success and the message on failure. Only values that
  // parse_port accepts get through, so the later parse_port calls see valid text.
  const CLI::Validator port_value(
      [](std::string& value) -> std::string {
        if (parse_port(value)) return {};
        return fmt::format("invalid value '{}': expected a port number from 0 to 65535", value);
      },
      "");
  // Kept as strings and converted after parsing, so an unset option can be told apart from one set
  // to an empty value through its count().
  std::string binrpc_port, port, jsonrpc_port, bind_address, bind, socket_path;
  bool abstract = false;
  CLI::Option* binrpc_port_opt =
      server->add_option("--binrpc-port", binrpc_port)->check(port_value)->type_name("BINRPC_PORT");
  CLI::Option* port_opt = server->add_option("--port", port)->check(port_value)->type_name("PORT");
  CLI::Option* jsonrpc_port_opt = server->add_option("--jsonrpc-port", jsonrpc_port)
                                      ->check(port_value)
                                      ->type_name("JSONRPC_PORT");
  // Giving both spellings of the JSON-RPC port is a usage error.
  port_opt->excludes(jsonrpc_port_opt);
  CLI::Option* bind_address_opt =
      server->add_option("--bind-address", bind_address)->type_name("BIND_ADDRESS");
  // The same setting under a second name that the help does not show.
  CLI::Option* bind_opt = server->add_option("--bind", bind)->group("")->type_name("BIND_ADDRESS");
  CLI::Option* socket_opt = server->add_option("--socket", socket_path)->type_name("SOCKET");
  server->add_flag("--abstract", abstract);

  // "--name=" gives an empty value (the parser would otherwise take the next
  // argument as the value); the parser takes the arguments in reverse order.
  std::vector<std::string> reversed;
  bool options_ended = false;
  for (const auto& arg : args) {
    // After "--", arguments are passed on unchanged, so a literal "--x=" stays a positional value.
    if (arg == "--") options_ended = true;
    // The length check needs a name of at least one character, and the find check lets through
    // only an argument whose sole '=' is last. For example, "--bind-address=" becomes
    // "--bind-address" and "", while "--port=+0" passes unchanged for the parser to split.
    if (!options_ended && arg.size() > 3 && arg.starts_with("--") && arg.ends_with('=') &&
        arg.find('=') == arg.size() - 1) {
      reversed.push_back(arg.substr(0, arg.size() - 1));
      reversed.emplace_back();
    } else {
      reversed.push_back(arg);
    }
  }
  std::ranges::reverse(reversed);

  // Names the subcommand the parser reached, even when it threw partway, so that "server --port
  // abc" shows the server usage line.
  const auto current_page = [&] {
    if (server->parsed()) return Page::Server;
    if (capabilities->parsed()) return Page::Capabilities;
    if (socket->parsed()) return Page::Socket;
    if (help->parsed()) return Page::Help;
    return Page::Top;
  };

  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, render_help(current_page(), false), {}};
  } catch (const CLI::CallForAllHelp&) {
    return CliExit{0, render_help(current_page(), true), {}};
  } catch (const CLI::CallForVersion& version) {
    // The exception's text is the version string given to set_version_flag.
    return CliExit{0, fmt::format("{}\n", version.what()), {}};
  } catch (const CLI::Error& error) {
    return usage_error(current_page(), error.what());
  }

  if (help->parsed()) {
    // A bare "help" gives the long top page; the top page has no further paragraphs, so it matches
    // "-h".
    if (help_target.empty()) return CliExit{0, render_help(Page::Top, true), {}};
    const auto page = page_named(help_target);
    if (!page) {
      return usage_error(Page::Help, fmt::format("unrecognized subcommand '{}'", help_target));
    }
    return CliExit{0, render_help(*page, true), {}};
  }
  // Capabilities and socket carry a default ServerOptions.
  if (capabilities->parsed()) return CommandLine{Subcommand::Capabilities, {}};
  if (socket->parsed()) return CommandLine{Subcommand::Socket, {}};
  // Reached when the arguments name no subcommand and ask for neither help nor version.
  if (!server->parsed()) return usage_error(Page::Top, "a subcommand is required");

  // Each spelling alone is taken once by the parser, so this catches the mixed case.
  if (bind_address_opt->count() > 0 && bind_opt->count() > 0) {
    return usage_error(Page::Server, "--bind-address (also given as --bind) used more than once");
  }
  CommandLine line{Subcommand::Server, {}};
  ServerOptions& options = line.server;
  // Options left unset keep ServerOptions' defaults.
  if (binrpc_port_opt->count() > 0) options.binrpc_port = parse_port(binrpc_port);
  // The exclusion above leaves at most one of the two port options set.
  if (port_opt->count() > 0) {
    options.jsonrpc_port = parse_port(port);
  } else if (jsonrpc_port_opt->count() > 0) {
    options.jsonrpc_port = parse_port(jsonrpc_port);
  }
  if (bind_address_opt->count() > 0) options.bind_address = bind_address;
  if (bind_opt->count() > 0) options.bind_address = bind;
  if (socket_opt->count() > 0) options.socket = socket_path;
  // Copied in every case, so it is false when the flag is absent.
  options.abstract = abstract;
  return line;
}

}  // namespace kelvarn::bin
