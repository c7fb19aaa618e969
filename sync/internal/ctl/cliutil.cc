#include "sync/internal/ctl/cliutil.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "sync/internal/ctl/rawjson.h"

namespace velbrook::ctl {
namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string WorkingDir() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.c_str());
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
}

std::string AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return base::CleanPath(path);
  std::string cwd = WorkingDir();
  if (cwd.empty()) return "";
  return base::CleanPath(cwd + "/" + std::string(path));
}

std::optional<int> ParseOptions(base::FlagSet& flags, const std::vector<std::string>& args) {
  base::Error err = flags.Parse(args);
  if (!err) return std::nullopt;
  return base::Is(err, base::kHelpRequested) ? 0 : 2;
}

std::string IndentedData(std::string_view data) {
  auto text = IndentJson(data, "  ");
  return (text.ok() ? *text : std::string(data)) + "\n";
}

void Out(std::string_view text) { WriteAll(1, text); }
void Err(std::string_view text) { WriteAll(2, text); }

}  // namespace velbrook::ctl
