#pragma once
// Logging: one spdlog logger per target, all writing to the process's shared sinks.
//
// A target is a literal module path such as "kelvarn_core::error" or
// "kelvarn_api::binrpc_server". Lines go to stderr (or stdout, see
// log_console_to_stdout) as
//   2025-01-02T03:04:05.678901Z ERROR kelvarn_core::error: message
// with the timestamp in UTC.
//
// Levels: every target logs at the default level (info) unless a per-target
// level covers it. A per-target level set for "a::b" also covers "a::b::c";
// the longest covering target wins. Level changes apply to loggers that
// already exist and to those created later.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

// A logged line is formatted by fmt's engine, fmt::detail::vformat_to<char>,
// which the fmt library compiles once. Said here, every unit that logs links
// to it instead of instantiating the whole engine again (seconds of compile
// time per unit). Clang builds take fmt from its headers (FMT_HEADER_ONLY,
// see cmake/folders.cmake) and instantiate the engine themselves.
#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
namespace fmt {
inline namespace v9 {
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                      basic_format_args<format_context>, locale_ref);
}  // namespace detail
}  // namespace v9
}  // namespace fmt
#endif

namespace kelvarn::core {

using LogLevel = spdlog::level::level_enum;

// The logger of `target`, created on first use. Safe to call from any thread;
// the reference stays valid for the life of the process.
spdlog::logger& log_target(std::string_view target);

// A named target (see core/log_targets.hpp): `logs::lifecycle()` is the
// logger of "kelvarn_core::service::lifecycle".
struct LogTarget {
  std::string_view name;

  spdlog::logger& operator()() const { return log_target(name); }
};

// The level used by targets that no per-target level covers.
void set_default_level(LogLevel level);

// Sets the level of `target` and of the targets below it ("target::...").
void set_level_for(std::string_view target, LogLevel level);

// Drops every per-target level and sets the default back to info.
void reset_log_levels();

// Writes out everything buffered by every sink.
void flush_logs();

// Moves the console lines from stderr to stdout, with the level word in ANSI
// colours or plain. The service does this once at start-up.
void log_console_to_stdout(bool colour);

struct LogLine {
  LogLevel level;
  std::string target;
  std::string message;

  friend bool operator==(const LogLine&, const LogLine&) = default;
};

// While alive, records every line that any target emits (after level
// filtering), in addition to the normal output. Several captures may be alive
// at once; each sees every line.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines recorded so far, in order.
  std::vector<LogLine> lines() const;

  // Whether a recorded line has this level and target and a message containing `substring`.
  bool contains(LogLevel level, std::string_view target, std::string_view substring) const;

  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace kelvarn::core
