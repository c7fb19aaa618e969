#include "mesh/shared/computer_name.h"

#include <limits.h>
#include <unistd.h>

#include "base/fs.h"

namespace mesh {

namespace {

// A machine-info value: shell-like assignment, the value optionally in double or single
// quotes (backslash escapes inside double quotes).
std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    return std::string(v.substr(1, v.size() - 2));
  }
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    v = v.substr(1, v.size() - 2);
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::optional<std::string> ComputerNameFrom(std::string_view machine_info,
                                            std::string_view hostname) {
  std::string pretty;
  while (!machine_info.empty()) {
    size_t nl = machine_info.find('\n');
    std::string_view line = machine_info.substr(0, nl);
    machine_info.remove_prefix(nl == std::string_view::npos ? machine_info.size() : nl + 1);
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (line.starts_with(key)) pretty = Unquote(line.substr(key.size()));
  }
  if (!pretty.empty()) return pretty;
  if (!hostname.empty()) return std::string(hostname);
  return std::nullopt;
}

std::optional<std::string> LocalizedComputerName() {
  auto info = base::ReadFile("/etc/machine-info");
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return ComputerNameFrom(info.ok() ? std::string_view(*info) : std::string_view(), host);
}

}  // namespace mesh
