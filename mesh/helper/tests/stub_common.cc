#include "mesh/helper/tests/stub_common.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/fs.h"

namespace stub {

std::string OwnDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return exe.substr(0, exe.rfind('/'));
}

base::Json Scenario(const std::string& dir) {
  auto text = base::ReadFile(dir + "/stub-scenario.json");
  if (!text.ok()) return base::Json::object();
  auto doc = base::ParseJson(*text);
  return doc.ok() && doc->is_object() ? *doc : base::Json::object();
}

void Journal(const std::string& dir, const base::Json& event) {
  std::string line = base::WriteJson(event) + "\n";
  int fd = ::open((dir + "/stub-journal.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                  0644);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string DefaultStatus() {
  auto node = [](const char* id, const char* host, const char* ip, bool online, base::Json tags) {
    return base::Json{{"ID", id},
                      {"HostName", host},
                      {"DNSName", std::string(host) + ".mesh.velbrook.test."},
                      {"OS", "linux"},
                      {"TailscaleIPs", {ip}},
                      {"Online", online},
                      {"Relay", "fra"},
                      {"CurAddr", online ? "192.0.2.7:41641" : ""},
                      {"Tags", tags}};
  };
  base::Json doc = {{"Version", "1.102.2"},
                    {"BackendState", "Running"},
                    {"Self", node("n1", "studio", "100.64.0.1", true, nullptr)},
                    {"Peer",
                     {{"nodekey:a1", node("n2", "build-box", "100.64.0.2", true,
                                          base::Json::array({"tag:ci", "tag:build"}))},
                      {"nodekey:b2", node("n3", "laptop", "100.64.0.3", false, nullptr)},
                      {"nodekey:c3", node("n4", "nas", "100.64.0.4", true,
                                          base::Json::array({"tag:storage"}))}}}};
  return base::WriteJson(doc, 2) + "\n";
}

}  // namespace stub
