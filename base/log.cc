#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace base {
namespace {

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    char32_t r;
    const size_t n = DecodeRune(s, &r);
    if (n == 0 || r == ' ' || r == '=' || r == '"' || r == 0xFFFD || !IsPrintableRune(r)) {
      return true;
    }
    s.remove_prefix(n);
  }
  return false;
}

void AppendPair(std::string* out, std::string_view key, std::string_view value) {
  out->append(NeedsQuoting(key) ? Quote(key) : std::string(key));
  out->push_back('=');
  out->append(NeedsQuoting(value) ? Quote(value) : std::string(value));
}

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

int Millis(std::chrono::system_clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return static_cast<int>(((ms % 1000) + 1000) % 1000);
}

// 2006-01-02T15:04:05.000Z07:00 in local time.
std::string Rfc3339Millis(std::chrono::system_clock::time_point t) {
  // Floor to whole seconds so that the second and the milliseconds agree before 1970.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const std::tm tm = LocalTime(secs);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, Millis(t));
  const long offset_min = tm.tm_gmtoff / 60;
  if (offset_min == 0) return out + "Z";
  const long abs_min = offset_min < 0 ? -offset_min : offset_min;
  return out +
         fmt::format("{}{:02d}:{:02d}", offset_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
}

LogClock OrNow(LogClock clock) {
  if (clock) return clock;
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace

LogLevel ParseLogLevel(std::string_view word) {
  if (word == "debug") return LogLevel::kDebug;
  if (word == "warn") return LogLevel::kWarn;
  return LogLevel::kInfo;
}

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "INFO";
}

LogSink StderrSink() {
  return [](std::string_view line) {
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    while (!line.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

Logger::Logger() : Logger(StderrSink()) {}

Logger::Logger(LogSink sink, LogLevel min, LogClock clock)
    : sink_(std::move(sink)), min_(min), clock_(OrNow(std::move(clock))) {}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  if (!Enabled(level)) return;
  std::string line = "time=" + Rfc3339Millis(clock_()) + " level=";
  line.append(LogLevelName(level));
  line.push_back(' ');
  AppendPair(&line, "msg", msg);
  line += prefix_;
  for (const auto& a : attrs) {
    line.push_back(' ');
    AppendPair(&line, a.key, a.value);
  }
  line.push_back('\n');
  sink_(line);
}

Logger Logger::With(std::initializer_list<LogAttr> attrs) const {
  Logger child = *this;
  for (const auto& a : attrs) {
    child.prefix_.push_back(' ');
    AppendPair(&child.prefix_, a.key, a.value);
  }
  return child;
}

LineLogger::LineLogger() : LineLogger(StderrSink()) {}

LineLogger::LineLogger(LogSink sink, LogClock clock)
    : sink_(std::move(sink)), clock_(OrNow(std::move(clock))) {}

void LineLogger::Print(std::string_view message) const {
  const std::tm tm = LocalTime(clock_());
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  sink_(line);
}

}  // namespace base
