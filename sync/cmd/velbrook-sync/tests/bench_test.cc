#include "sync/cmd/velbrook-sync/bench.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "base/testing/tempdir.h"

namespace velbrook::synccli {
namespace {

using base::testing::TempDir;
using namespace std::chrono_literals;

std::string Lines(std::vector<double>* out_latencies, DirWatcher& w, base::Duration wait,
                  std::string* err = nullptr) {
  std::string out, e;
  *out_latencies = observeProbes(
      w, wait, [&](std::string_view s) { out += s; }, [&](std::string_view s) { e += s; });
  if (err) *err = e;
  return out;
}

TEST(Bench, ReportIndexes) {
  auto values = [](int n) {
    std::vector<double> v;
    for (int i = n - 1; i >= 0; --i) v.push_back(i);
    return v;
  };
  EXPECT_EQ(report({}), "no probes observed\n");
  EXPECT_EQ(report(values(1)), "n=1 p50=0.0ms p90=0.0ms p99=0.0ms max=0.0ms min=0.0ms\n");
  EXPECT_EQ(report(values(10)), "n=10 p50=4.0ms p90=8.0ms p99=8.0ms max=9.0ms min=0.0ms\n");
  EXPECT_EQ(report(values(100)), "n=100 p50=49.0ms p90=89.0ms p99=98.0ms max=99.0ms min=0.0ms\n");
  EXPECT_EQ(ProbeName(7), "probe-0007.txt");
  EXPECT_EQ(ProbeName(10000), "probe-10000.txt");
}

// Events handed out in order, then nothing until the deadline.
class ScriptedWatcher : public DirWatcher {
 public:
  explicit ScriptedWatcher(std::deque<DirEvent> events) : events_(std::move(events)) {}
  base::Result<std::optional<DirEvent>> Next(base::Clock::time_point) override {
    if (events_.empty()) return std::optional<DirEvent>();
    DirEvent e = events_.front();
    events_.pop_front();
    if (before_) before_(e);
    return std::optional<DirEvent>(e);
  }
  std::function<void(const DirEvent&)> before_;

 private:
  std::deque<DirEvent> events_;
};

TEST(Bench, ObserverSkipRules) {
  TempDir dir;
  auto put = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
  };
  const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  put("probe-0000.txt", " " + now + " \nxx");
  put("probe-0001.txt", "");  // not written yet: retried on its next event
  put("probe-0002.txt.tmp-write", now + "\n");
  put("other.txt", now + "\n");
  ScriptedWatcher w({
      {dir / "probe-0000.txt", DirOp::kRemove},
      {dir / "probe-0000.txt", DirOp::kCreate},
      {dir / "probe-0000.txt", DirOp::kWrite},  // already recorded
      {dir / "probe-0001.txt", DirOp::kCreate},
      {dir / "probe-0002.txt.tmp-write", DirOp::kCreate},
      {dir / "other.txt", DirOp::kCreate},
      {dir.path(), DirOp::kOverflow},
      {dir / "probe-0001.txt", DirOp::kRename},
      {dir / "missing-probe", DirOp::kCreate},
  });
  w.before_ = [&](const DirEvent& e) {
    if (e.op == DirOp::kOverflow) put("probe-0001.txt", now + "\n");
  };
  std::vector<double> lat;
  std::string err;
  std::string out = Lines(&lat, w, 1s, &err);
  ASSERT_EQ(lat.size(), 2u) << out;
  EXPECT_EQ(out.rfind("probe-0000.txt ", 0), 0u) << out;
  EXPECT_NE(out.find("\nprobe-0001.txt "), std::string::npos) << out;
  EXPECT_NE(err.find("overflowed"), std::string::npos);
}

TEST(DirWatch, ReportsEachKindWithItsPath) {
  TempDir dir;
  EXPECT_FALSE(WatchDir(dir / "missing").ok());
  auto w = WatchDir(dir.path());
  ASSERT_TRUE(w.ok()) << w.error().message();
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "a") << "1";
  std::filesystem::rename(dir / "a", dir / "b");
  std::ofstream(dir / "sub/deep") << "x";  // not watched: one level only
  std::filesystem::remove(dir / "b");
  std::vector<std::pair<std::string, DirOp>> got;
  for (;;) {
    auto ev = (*w)->Next(base::Clock::now() + 300ms);
    ASSERT_TRUE(ev.ok());
    if (!ev->has_value()) break;
    got.emplace_back((*ev)->path, (*ev)->op);
  }
  const std::vector<std::pair<std::string, DirOp>> want = {
      {dir / "sub", DirOp::kCreate}, {dir / "a", DirOp::kCreate}, {dir / "a", DirOp::kWrite},
      {dir / "a", DirOp::kWrite},    {dir / "a", DirOp::kRename}, {dir / "b", DirOp::kCreate},
      {dir / "b", DirOp::kRemove},
  };
  EXPECT_EQ(got, want);
}

TEST(Bench, WriterAndObserverOnOneDirectory) {
  TempDir dir;
  const std::string probes = dir / "probes";
  std::filesystem::create_directories(probes);
  auto watcher = WatchDir(probes);
  ASSERT_TRUE(watcher.ok()) << watcher.error().message();

  base::Result<base::Output> writer = base::Errorf("not run");
  std::thread t([&] {
    base::Command cmd;
    cmd.program = VELBROOK_SYNC_BIN;
    cmd.args = {"bench", "latency",    "--dir", probes,   "--count",
                "3",     "--interval", "20ms",  "--size", "10"};
    writer = base::Run(base::Context::Background(), cmd);
    // A rewrite of a recorded probe and unrelated files are not counted.
    std::ofstream(probes + "/probe-0000.txt") << "1\n";
    std::ofstream(probes + "/.probe-0003.txt.vlsync-tmp") << "1\n";
  });
  std::vector<double> lat;
  std::string out = Lines(&lat, **watcher, 1500ms);
  t.join();
  ASSERT_TRUE(writer.ok());
  EXPECT_EQ(writer->out, "wrote 3 probes to " + probes + "\n");
  EXPECT_EQ(lat.size(), 3u) << out;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(out.find(ProbeName(i) + " "), std::string::npos) << out;
  }
  EXPECT_EQ(std::filesystem::file_size(probes + "/probe-0001.txt"), 20u + 10u);
}

TEST(Bench, CommandLineRuns) {
  TempDir dir;
  auto run = [](std::vector<std::string> args) {
    base::Command cmd;
    cmd.program = VELBROOK_SYNC_BIN;
    cmd.args = std::move(args);
    return base::Run(base::Context::Background(), cmd);
  };
  auto r = run({"bench", "latency", "--dir", dir / "obs", "--observe", "--wait", "200ms"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status.code, 0);
  EXPECT_EQ(r->out, "no probes observed\n");

  r = run({"bench", "latency", "--dir", dir / "w", "--count", "0"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "wrote 0 probes to " + (dir / "w") + "\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "w"));

  std::ofstream(dir / "file") << "x";
  r = run({"bench", "latency", "--dir", dir / "file", "--observe", "--wait", "1s"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status.code, 1);
  EXPECT_EQ(r->err.rfind("velbrook-sync: watch " + (dir / "file") + ": ", 0), 0u) << r->err;
}

}  // namespace
}  // namespace velbrook::synccli
