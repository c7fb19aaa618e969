#include "sync/cmd/velbrook-syncd/pprof.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "base/fs.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/memory.h"

namespace velbrook::syncd {
namespace {

constexpr base::Duration kRequestTimeout = std::chrono::seconds(5);

// "<tid> <name> utime=<s> stime=<s>" for every thread of the process.
std::string Threads() {
  std::string out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* ent = readdir(d)) {
    std::string tid = ent->d_name;
    if (tid == "." || tid == "..") continue;
    std::string stat = base::ReadFile("/proc/self/task/" + tid + "/stat").value_or("");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields after the name: state is the first; utime and stime are the 12th and 13th.
    for (int i = 1; i <= 13 && rest >> field; ++i) {
      if (i == 12) utime = std::stoll(field);
      if (i == 13) stime = std::stoll(field);
    }
    out += fmt::format("{} {} utime={:.2f}s stime={:.2f}s\n", tid,
                       stat.substr(open + 1, close - open - 1), utime / tick, stime / tick);
  }
  closedir(d);
  return out;
}

std::string Memory() {
  struct mallinfo2 mi = mallinfo2();
  return fmt::format(
      "rss_bytes {}\narena_bytes {}\nmmap_bytes {}\nin_use_bytes {}\nfree_bytes {}\n"
      "releasable_bytes {}\n",
      engine::ResidentBytes(), mi.arena, mi.hblkhd, mi.uordblks, mi.fordblks, mi.keepcost);
}

}  // namespace

std::optional<std::string> Pprof::Page(std::string_view path) const {
  if (path == "/debug/threads") return Threads();
  if (path == "/debug/memory") return Memory();
  if (path == "/debug/mailboxes") {
    std::string out;
    for (const std::string& id : e_->RootIDs()) {
      if (auto r = e_->rootByID(id)) out += fmt::format("{} {}\n", id, r->mailboxDepth());
    }
    return out;
  }
  if (path == "/" || path == "/debug/") return "/debug/threads\n/debug/memory\n/debug/mailboxes\n";
  return std::nullopt;
}

void Pprof::Start(std::string_view addr) {
  auto l = base::ListenTCP(addr);
  if (!l.ok()) {
    log_.Warn("pprof listener failed", {{"addr", std::string(addr)}, {"err", l.error()}});
    return;
  }
  listener_ = std::move(*l);
  thread_ = std::thread([this] { Serve(); });
}

void Pprof::Stop() {
  if (listener_) listener_->Close();
  if (thread_.joinable()) thread_.join();
}

void Pprof::Serve() {
  for (;;) {
    auto c = listener_->Accept();
    if (!c.ok()) return;  // closed
    Answer(**c);
    (*c)->Close();
  }
}

void Pprof::Answer(base::Conn& c) const {
  c.SetDeadline(base::Clock::now() + kRequestTimeout);
  std::string req;
  char buf[1024];
  while (req.find("\r\n") == std::string::npos && req.size() < 8192) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok()) return;
    req.append(buf, *n);
  }
  // "GET /path HTTP/1.1"
  std::istringstream line(req.substr(0, req.find("\r\n")));
  std::string method, path;
  line >> method >> path;
  std::optional<std::string> body = method == "GET" ? Page(path) : std::nullopt;
  std::string status = body ? "200 OK" : "404 Not Found";
  if (!body) body = "not found\n";
  (void)c.WriteAll(
      fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                  "Connection: close\r\n\r\n{}",
                  status, body->size(), *body));
}

}  // namespace velbrook::syncd
