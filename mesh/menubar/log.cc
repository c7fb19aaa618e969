#include "mesh/menubar/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include <cerrno>

namespace mesh::menubar {

const std::string& Log::url() {
  if (file_.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    file_ = folder_ + "/app.log";
  }
  return file_;
}

std::string Log::Line(std::chrono::system_clock::time_point at, std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S +0000", &tm);
  std::string line = "[";
  line += stamp;
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

void Log::Write(std::string_view message) {
  std::string line = Line(std::chrono::system_clock::now(), message);
  // Appending to what is there, or starting the file: an existing log is never replaced.
  int fd = ::open(url().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace mesh::menubar
