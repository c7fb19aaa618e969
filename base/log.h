// Loggers for the daemons.
//
// Logger writes structured lines: time=<local RFC 3339 with ms> level=INFO msg=... then
// the attributes as key=value in the order given; a key or value is quoted (%q) when it
// is empty or holds a blank, "=", a quote or an unprintable character. LineLogger writes
// "yyyy/mm/dd hh:mm:ss message". Each line reaches the sink in one call. Both are
// cheap to copy and safe for concurrent use when their sink is (the default one is).
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"

namespace base {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "debug" and "warn" exactly; every other word is info.
LogLevel ParseLogLevel(std::string_view word);
// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LogLevelName(LogLevel level);

// One attribute; the value is kept in its %v text form.
struct LogAttr {
  template <typename T>
  LogAttr(std::string k, const T& v) : key(std::move(k)), value(FormatValue(v)) {}
  LogAttr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  LogAttr(std::string k, const char* v) : key(std::move(k)), value(v) {}

  std::string key;
  std::string value;
};

// Receives one whole line, line feed included.
using LogSink = std::function<void(std::string_view line)>;
using LogClock = std::function<std::chrono::system_clock::time_point()>;

// Writes each line to standard error with one write call, lines never interleaved.
LogSink StderrSink();

class Logger {
 public:
  // Standard error, info and up.
  Logger();
  explicit Logger(LogSink sink, LogLevel min = LogLevel::kInfo, LogClock clock = nullptr);

  bool Enabled(LogLevel level) const { return level >= min_; }
  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kError, msg, attrs);
  }

  // A logger that writes attrs after msg on every line, before the line's own.
  Logger With(std::initializer_list<LogAttr> attrs) const;

 private:
  LogSink sink_;
  LogLevel min_;
  LogClock clock_;
  std::string prefix_;  // " key=value" of With attributes
};

// "2025/01/31 09:05:07 message" in local time; a missing final line feed is added.
class LineLogger {
 public:
  LineLogger();
  explicit LineLogger(LogSink sink, LogClock clock = nullptr);

  void Print(std::string_view message) const;
  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  LogSink sink_;
  LogClock clock_;
};

}  // namespace base
