#include "screenshare/log.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/fs.h"
#include "base/options.h"

namespace velbrook::screenshare {
namespace {

// ~ and ~user at the start of path; an unknown user leaves it as it is.
std::string ExpandTilde(const std::string& path, const std::string& home) {
  if (path.empty() || path[0] != '~') return path;
  size_t slash = path.find('/');
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : path.substr(slash);
  if (user.empty()) return home + rest;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return path;
  return std::string(found->pw_dir) + rest;
}

std::string Cwd() {
  std::vector<char> buf(4096);
  if (!::getcwd(buf.data(), buf.size())) return "/";
  return buf.data();
}

std::string ParentFolder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void WriteStderr(const std::string& line) {
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// The time as an ISO 8601 internet date-time in UTC without fraction.
std::string UtcTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

void Log(std::string_view text) {
  std::string line;
  line.reserve(kLogTag.size() + text.size() + 1);
  line.append(kLogTag).append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string HomeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found)
    return found->pw_dir;
  return "/";
}

std::string LogFilePath(const std::vector<std::string>& args, const char* env_value,
                        const std::string& home, const std::string& cwd) {
  std::string path;
  if (auto v = base::ValueAfter(args, "--velbrook-log-path")) {
    path = *v;
  } else if (env_value) {
    path = env_value;
  } else {
    path = home + "/.velbrook/logs/livekit-companion.log";
  }
  path = ExpandTilde(path, home);
  if (path.empty()) return cwd;
  if (path[0] != '/') return cwd + "/" + path;
  return path;
}

void CompanionFileLogging::InstallFromCommandLine(const std::vector<std::string>& args) {
  const std::string path =
      LogFilePath(args, std::getenv("VELBROOK_LIVEKIT_COMPANION_LOG_PATH"), HomeFolder(), Cwd());
  if (base::Error e = base::MakeDirs(ParentFolder(path))) {
    WriteStderr(std::string(kLogTag) + "failed to create log directory: " + e.message() + "\n");
    return;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    WriteStderr(std::string(kLogTag) + "failed to open log file path=" + path + "\n");
    return;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  std::string first =
      "[" + UtcTimestamp() + "] " + std::string(kLogTag) + "file-logging path=" + path + "\n";
  std::fwrite(first.data(), 1, first.size(), stdout);
  std::fflush(stdout);
}

}  // namespace velbrook::screenshare
