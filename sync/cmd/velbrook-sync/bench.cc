#include "sync/cmd/velbrook-sync/bench.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/options.h"
#include "sync/internal/ctl/cliutil.h"

namespace velbrook::synccli {
namespace {

using namespace std::chrono_literals;

int64_t NowNS() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool WriteProbe(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp-write";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

std::optional<int64_t> WrittenAt(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  std::string_view first(text);
  first = first.substr(0, first.find('\n'));
  while (!first.empty() && std::isspace(static_cast<unsigned char>(first.front())))
    first.remove_prefix(1);
  while (!first.empty() && std::isspace(static_cast<unsigned char>(first.back())))
    first.remove_suffix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), v);
  if (first.empty() || ec != std::errc() || end != first.data() + first.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string ProbeName(int64_t index) { return fmt::format("probe-{:04d}.txt", index); }

std::vector<double> observeProbes(DirWatcher& watcher, base::Duration wait,
                                  const std::function<void(std::string_view)>& out,
                                  const std::function<void(std::string_view)>& err) {
  std::set<std::string> recorded;
  std::vector<double> latencies;
  auto deadline = base::Clock::now() + wait;
  for (;;) {
    auto ev = watcher.Next(deadline);
    if (!ev.ok()) {
      err(fmt::format("velbrook-sync: {}\n", ev.error().message()));
      break;
    }
    if (!ev->has_value()) break;  // wait passed without a new probe
    const DirEvent& e = **ev;
    if (e.op == DirOp::kOverflow) {
      err("velbrook-sync: watch: the event queue overflowed; probes may be missed\n");
      continue;
    }
    if (e.op != DirOp::kCreate && e.op != DirOp::kWrite && e.op != DirOp::kRename) continue;
    std::string base = std::filesystem::path(e.path).filename().string();
    if (recorded.count(e.path) || base.rfind("probe-", 0) != 0 || e.path.ends_with(".tmp-write"))
      continue;
    auto at = WrittenAt(e.path);
    int64_t now = NowNS();
    if (!at) continue;  // incomplete: a later event for the file tries again
    recorded.insert(e.path);
    double ms = static_cast<double>(now - *at) / 1e6;
    latencies.push_back(ms);
    out(fmt::format("{} {:.1f} ms\n", base, ms));
    deadline = base::Clock::now() + wait;
  }
  return latencies;
}

std::string report(std::vector<double> v) {
  if (v.empty()) return "no probes observed\n";
  std::sort(v.begin(), v.end());
  double a = static_cast<double>(v.size() - 1);
  auto at = [&](double q) { return v[static_cast<size_t>(q * a)]; };
  return fmt::format("n={} p50={:.1f}ms p90={:.1f}ms p99={:.1f}ms max={:.1f}ms min={:.1f}ms\n",
                     v.size(), at(0.5), at(0.9), at(0.99), v.back(), v.front());
}

int Bench(const std::vector<std::string>& args, const std::string& usage) {
  if (args.empty() || args[0] != "latency") {
    ctl::Err(usage);
    return 2;
  }
  base::FlagSet flags("bench latency");
  std::string dir;
  int64_t count = 0, size = 0;
  std::chrono::nanoseconds interval{}, wait{};
  bool observe = false;
  flags.String(&dir, "dir", "", "probe directory inside a synced root");
  flags.Int(&count, "count", 100, "number of probes (writer)");
  flags.Duration(&interval, "interval", 200ms, "gap between probes");
  flags.Int(&size, "size", 2048, "probe payload bytes");
  flags.Bool(&observe, "observe", false, "observer mode");
  flags.Duration(&wait, "wait", 60s, "observer: stop after this long with no new probes");
  if (auto code = ctl::ParseOptions(flags, {args.begin() + 1, args.end()})) return *code;
  if (size < 0) {
    ctl::Err(fmt::format("invalid value \"{}\" for flag -size: must not be negative\n{}", size,
                         flags.Usage()));
    return 2;
  }
  if (dir.empty()) {
    ctl::Err(usage);
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);

  if (observe) {
    auto watcher = WatchDir(dir);
    if (!watcher.ok()) {
      ctl::Err(fmt::format("velbrook-sync: {}\n", watcher.error().message()));
      return 1;
    }
    auto latencies = observeProbes(**watcher, wait, ctl::Out, ctl::Err);
    ctl::Out(report(std::move(latencies)));
    return 0;
  }
  std::string payload(static_cast<size_t>(size), 'x');
  for (int64_t i = 0; i < count; ++i) {
    (void)WriteProbe(dir + "/" + ProbeName(i), fmt::format("{}\n", NowNS()) + payload);
    std::this_thread::sleep_for(interval);
  }
  ctl::Out(fmt::format("wrote {} probes to {}\n", count, dir));
  return 0;
}

}  // namespace velbrook::synccli
