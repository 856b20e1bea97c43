/*
 * Keeps one spdlog logger per target name in a process-wide registry; every logger writes into a
 * single distributing sink that holds the console sink and the sink of each live LogCapture.
 * Levels are stored as a default plus per-target entries, and each change recomputes the level of
 * every existing logger, while a new logger takes its level when created. The level comes from the
 * longest stored target that covers it. The console starts on stderr without colour and can be
 * swapped for stdout; its lines carry a UTC timestamp and a fixed-width level word. The free
 * functions forward to the registry.
 */
#include "core/log.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "core/runtime/thread_annotations.hpp"

namespace kelvarn::core {

// Records lines for LogCapture.
class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy taken under base_sink's mutex, the same one held around sink_it_, so a line
  // being appended is never seen half-written.
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  // base_sink calls this with its mutex held; the payload is the unformatted message, so captured
  // lines carry no timestamp or level word. The name and payload are copied because those views
  // point into spdlog's buffers.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(LogLine{msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                             std::string(msg.payload.data(), msg.payload.size())});
  }
  // Nothing is buffered here.
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

namespace {

// The level as a fixed-width upper-case word ("ERROR", " WARN", " INFO", ...).
class LevelWord final : public spdlog::custom_flag_formatter {
 public:
  // Each word is five characters, right-aligned with spaces, so messages line up; any level not
  // listed, such as off, prints "  OFF".
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view word;
    switch (msg.level) {
      case spdlog::level::trace:
        word = "TRACE";
        break;
      case spdlog::level::debug:
        word = "DEBUG";
        break;
      case spdlog::level::info:
        word = " INFO";
        break;
      case spdlog::level::warn:
        word = " WARN";
        break;
      case spdlog::level::err:
        word = "ERROR";
        break;
      case spdlog::level::critical:
        word = " CRIT";
        break;
      default:
        word = "  OFF";
        break;
    }
    dest.append(word.data(), word.data() + word.size());
  }
  // spdlog copies custom flags through clone; LevelWord holds no state, so a fresh instance is
  // equivalent.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelWord>();
  }
};

// Whether a level set for `scope` applies to `target`: the same target, or one below it.
bool covers(std::string_view scope, std::string_view target) {
  // After the prefix matches, the rest must be empty or start with "::": scope "a::b" covers
  // "a::b" and "a::b::c" but not "a::bc".
  if (!target.starts_with(scope)) return false;
  return target.size() == scope.size() || target.substr(scope.size()).starts_with("::");
}

// Owns every logger and the level settings; all map access goes through mutex_.
class Registry {
 public:
  // Never destroyed: threads may still log while static objects are torn down at exit.
  static Registry& instance() {
    static Registry* const registry = new Registry;
    return *registry;
  }

  // find takes the string_view directly because the map's comparator is transparent. Creating
  // under the lock lets concurrent first callers share one logger, and map nodes do not move, so
  // the returned reference stays valid.
  spdlog::logger& get(std::string_view target) {
    LockGuard lock(mutex_);
    auto it = loggers_.find(target);
    if (it == loggers_.end()) {
      // Every logger shares fanout_, so a sink added later also receives lines from older loggers.
      auto logger = std::make_shared<spdlog::logger>(std::string(target), fanout_);
      logger->set_level(resolve(target));
      it = loggers_.emplace(std::string(target), std::move(logger)).first;
    }
    return *it->second;
  }

  void set_default(LogLevel level) {
    LockGuard lock(mutex_);
    default_level_ = level;
    // Existing loggers pick up the new default unless a scoped level covers them.
    apply_levels();
  }

  void set_for(std::string_view target, LogLevel level) {
    LockGuard lock(mutex_);
    // Setting the same target again replaces its level.
    scoped_levels_.insert_or_assign(std::string(target), level);
    apply_levels();
  }

  void reset() {
    LockGuard lock(mutex_);
    scoped_levels_.clear();
    default_level_ = spdlog::level::info;
    apply_levels();
  }

  // dist_sink_mt locks itself, so flushing, attaching and detaching do not take mutex_.
  void flush() { fanout_->flush(); }

  void attach(std::shared_ptr<spdlog::sinks::sink> sink) { fanout_->add_sink(std::move(sink)); }
  void detach(const std::shared_ptr<spdlog::sinks::sink>& sink) { fanout_->remove_sink(sink); }

  // The new console is built outside the lock; the swap under mutex_ removes the previous console
  // first, so repeated calls leave exactly one console sink.
  void console_to_stdout(bool colour) {
    auto console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
        colour ? spdlog::color_mode::always : spdlog::color_mode::never);
    console->set_formatter(console_formatter());
    LockGuard lock(mutex_);
    fanout_->remove_sink(console_);
    console_ = std::move(console);
    fanout_->add_sink(console_);
  }

 private:
  // The console begins on stderr with colour off.
  Registry() : fanout_(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
    console_ = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(spdlog::color_mode::never);
    console_->set_formatter(console_formatter());
    fanout_->add_sink(console_);
  }

  static std::unique_ptr<spdlog::formatter> console_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // %^ and %$ bound the coloured range around the level word from the '*' flag; %f gives
    // microseconds, %n the target and %v the message.
    formatter->add_flag<LevelWord>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    return formatter;
  }

  // The longest covering scope wins: with "x::levels" at err and "x::levels::verbose" at trace,
  // the target "x::levels::verbose::inner" resolves to trace. With no cover the default applies.
  LogLevel resolve(std::string_view target) const KELVARN_REQUIRES(mutex_) {
    LogLevel level = default_level_;
    std::size_t best = 0;
    bool found = false;
    for (const auto& [scope, scoped_level] : scoped_levels_) {
      // The found flag lets an empty scope, whose size of 0 never exceeds best, still be chosen,
      // since an empty scope covers every target.
      if (covers(scope, target) && (!found || scope.size() > best)) {
        level = scoped_level;
        best = scope.size();
        found = true;
      }
    }
    return level;
  }

  void apply_levels() KELVARN_REQUIRES(mutex_) {
    for (auto& [target, logger] : loggers_) logger->set_level(resolve(target));
  }

  Mutex mutex_;
  // Set in the constructor and never reassigned, so it is read without mutex_.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout_;
  std::shared_ptr<spdlog::sinks::sink> console_ KELVARN_GUARDED_BY(mutex_);
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_
      KELVARN_GUARDED_BY(mutex_);
  std::map<std::string, LogLevel, std::less<>> scoped_levels_ KELVARN_GUARDED_BY(mutex_);
  LogLevel default_level_ KELVARN_GUARDED_BY(mutex_) = spdlog::level::info;
};

}  // namespace

// The reference stays valid because the registry is never destroyed and nothing in it erases a
// logger.
spdlog::logger& log_target(std::string_view target) {
  return Registry::instance().get(target);
}

void set_default_level(LogLevel level) {
  Registry::instance().set_default(level);
}

void set_level_for(std::string_view target, LogLevel level) {
  Registry::instance().set_for(target, level);
}

void reset_log_levels() {
  Registry::instance().reset();
}

void flush_logs() {
  Registry::instance().flush();
}

void log_console_to_stdout(bool colour) {
  Registry::instance().console_to_stdout(colour);
}

// The capture sees only lines logged after it is attached.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  Registry::instance().attach(sink_);
}

// Detaching stops further lines from reaching this sink.
LogCapture::~LogCapture() {
  Registry::instance().detach(sink_);
}

std::vector<LogLine> LogCapture::lines() const {
  return sink_->lines();
}

bool LogCapture::contains(LogLevel level, std::string_view target,
                          std::string_view substring) const {
  // Searches a copy, so the sink's lock is not held during the search.
  const auto recorded = lines();
  return std::ranges::any_of(recorded, [&](const LogLine& line) {
    return line.level == level && line.target == target &&
           line.message.find(substring) != std::string::npos;
  });
}

}  // namespace kelvarn::core
