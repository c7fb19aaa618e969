#include "tunneld/meshnode/tests/fabric.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "base/net.h"
#include "tunneld/meshnode/addr.h"

namespace velbrook::meshnode::testing {
namespace {

constexpr char kPrefix[] = "vbmesh-";

// Runs a command without a shell; true on exit status 0.
bool Run(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Ip(const std::string& ns, const std::string& cmd) {
  std::vector<std::string> args = {"ip"};
  if (!ns.empty()) args.insert(args.end(), {"-n", ns});
  size_t start = 0;
  while (start < cmd.size()) {
    size_t sp = cmd.find(' ', start);
    if (sp == std::string::npos) sp = cmd.size();
    args.push_back(cmd.substr(start, sp - start));
    start = sp + 1;
  }
  return Run(args);
}

// Deletes the namespaces of runs whose process is gone.
void SweepDeadRuns() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/var/run/netns", ec)) {
    std::string name = e.path().filename();
    if (name.rfind(kPrefix, 0) != 0) continue;
    pid_t pid = atoi(name.c_str() + sizeof kPrefix - 1);
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) Run({"ip", "netns", "del", name});
  }
}

}  // namespace

bool InCI() {
  const char* ci = getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

bool FabricAvailable() {
  static const bool ok = geteuid() == 0 && Run({"ip", "netns", "list"});
  return ok;
}

std::string Fabric::IPv4(int n) { return fmt::format("100.64.0.{}", n + 1); }
std::string Fabric::IPv6(int n) { return fmt::format("fd7a::{:x}", n + 1); }

std::string Fabric::Namespace(int n) const {
  return n == 0 ? prefix_ + "hub" : fmt::format("{}n{}", prefix_, n);
}

void Fabric::Enter(int n) const {
  std::string path = "/var/run/netns/" + Namespace(n);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) abort();
  close(fd);
}

void Fabric::In(int n, const std::function<void()>& fn) const {
  std::thread t([&] {
    Enter(n);
    fn();
  });
  t.join();
}

base::Result<std::unique_ptr<Fabric>> Fabric::Create(std::vector<NodeSpec> nodes) {
  SweepDeadRuns();
  std::unique_ptr<Fabric> f(new Fabric());
  static std::atomic<int> run{0};
  f->prefix_ = fmt::format("{}{}-{}-", kPrefix, getpid(), run++);
  VB_RETURN_IF_ERROR(f->Build(nodes));
  return f;
}

base::Error Fabric::Build(const std::vector<NodeSpec>& nodes) {
  const std::string hub = Namespace(0);
  if (!Run({"ip", "netns", "add", hub})) return base::Errorf("fabric: cannot add {}", hub);
  count_ = 1;
  bool ok = Ip(hub, "link set lo up") && Ip(hub, "link add br0 type bridge") &&
            Ip(hub, "addr add 100.64.0.1/10 dev br0") &&
            Ip(hub, "addr add fd7a::1/64 dev br0 nodad") && Ip(hub, "link set br0 up");
  if (!ok) return base::Errorf("fabric: cannot set up the hub");
  for (size_t i = 0; i < nodes.size(); ++i) {
    int n = int(i) + 1;
    std::string ns = Namespace(n), port = fmt::format("p{}", n);
    if (!Run({"ip", "netns", "add", ns})) return base::Errorf("fabric: cannot add {}", ns);
    count_ = n + 1;
    ok = Ip(ns, "link set lo up") &&
         Run({"ip", "-n", ns, "link", "add", "mesh0", "type", "veth", "peer", "name", port, "netns",
              hub}) &&
         Ip(hub, fmt::format("link set {} master br0", port)) &&
         Ip(hub, fmt::format("link set {} up", port)) &&
         (!nodes[i].ipv4 || Ip(ns, fmt::format("addr add {}/10 dev mesh0", IPv4(n)))) &&
         (!nodes[i].ipv6 || Ip(ns, fmt::format("addr add {}/64 dev mesh0 nodad", IPv6(n)))) &&
         Ip(ns, "link set mesh0 up");
    if (!ok) return base::Errorf("fabric: cannot set up node {}", n);
  }

  base::Error err;
  In(0, [&] {
    coord_ = std::make_unique<meshcoord::Coordinator>(kControlURL, kDomain);
    coord_->SetDNSAddress("100.64.0.1:53");
    auto ln = base::ListenTCP("100.64.0.1:8080");
    auto ln6 = base::ListenTCP("[fd7a::1]:8080");
    auto dns = UdpSocket::Open(*MakeSockAddr("100.64.0.1", 53), nullptr);
    if (!ln.ok() || !ln6.ok() || !dns.ok()) {
      err = base::Errorf("fabric: coordinator: {}", !ln.ok()    ? ln.error()
                                                    : !ln6.ok() ? ln6.error()
                                                                : dns.error());
      return;
    }
    http_ = std::move(*ln);
    http6_ = std::move(*ln6);
    dns_ = std::move(*dns);
  });
  if (err) return err;
  http_thread_ = std::thread([this] { coord_->ServeHTTP(*http_); });
  http6_thread_ = std::thread([this] { coord_->ServeHTTP(*http6_); });
  dns_thread_ = std::thread([this] { coord_->ServeDNS(*dns_); });
  return {};
}

Fabric::~Fabric() {
  if (coord_) coord_->Close();
  if (http_) http_->Close();
  if (http6_) http6_->Close();
  if (dns_) dns_->Close();
  if (http_thread_.joinable()) http_thread_.join();
  if (http6_thread_.joinable()) http6_thread_.join();
  if (dns_thread_.joinable()) dns_thread_.join();
  for (int n = count_ - 1; n >= 0; --n) Run({"ip", "netns", "del", Namespace(n)});
}

}  // namespace velbrook::meshnode::testing
