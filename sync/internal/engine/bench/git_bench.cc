// Figures of a background git capture of a large repository (an index of 100k
// entries, 5k refs): with the index unchanged since the previous capture, whose staged
// tree is reused, and with one entry of the index changed before each capture. After
// the timed runs one more capture of each kind runs with a `git` on PATH that records
// its arguments; the git processes and write-tree runs of that capture are counters.
// VELBROOK_BENCH_GIT_ENTRIES and VELBROOK_BENCH_GIT_REFS change the fixture's size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/format.h"
#include "base/process.h"
#include "sync/internal/engine/git.h"

namespace velbrook::engine {
namespace {

namespace fs = std::filesystem;

long EnvCount(const char* name, long fallback) {
  const char* v = std::getenv(name);
  long n = v ? std::atol(v) : 0;
  return n > 0 ? n : fallback;
}

[[noreturn]] void Fail(const std::string& what) {
  fmt::print(stderr, "git bench fixture: {}\n", what);
  std::abort();
}

// Runs git in dir with input on its standard input; its trimmed output.
std::string Git(const std::string& dir, std::vector<std::string> args, std::string input = "") {
  base::Command cmd;
  cmd.program = "git";
  cmd.args = std::move(args);
  cmd.dir = dir;
  cmd.env = {"GIT_AUTHOR_NAME=B", "GIT_AUTHOR_EMAIL=b@example.com", "GIT_COMMITTER_NAME=B",
             "GIT_COMMITTER_EMAIL=b@example.com"};
  base::RunOptions opts;
  opts.input = std::move(input);
  auto out = base::Run(base::Context::Background(), cmd, opts);
  if (!out.ok()) Fail(out.error().message());
  if (!out->status.success()) Fail(fmt::format("git {}: {}", cmd.args.front(), out->err));
  std::string s = std::move(out->out);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One repository per run, in a temporary folder removed at exit: every index entry
// holds the same blob, spread over folders of 100 files in groups of 10 folders; the
// refs are branches and tags on the one commit, packed as after a clone. The real
// index carries its cache tree, as after a commit.
struct Fixture {
  std::string dir, repo, log, plainPath, tracedPath;
  std::string blobs[2];
  long entries = 0, refs = 0;
  int flips = 0;

  Fixture() {
    entries = EnvCount("VELBROOK_BENCH_GIT_ENTRIES", 100000);
    refs = EnvCount("VELBROOK_BENCH_GIT_REFS", 5000);
    dir = (fs::temp_directory_path() / "vb-git-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) Fail("mkdtemp");
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    plainPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    log = dir + "/git-argv";
    fs::create_directories(dir + "/bin");
    const std::string real = Git(dir, {"--exec-path"}) + "/git";
    std::ofstream(dir + "/bin/git")
        << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log << "'\nexec '" << real << "' \"$@\"\n";
    fs::permissions(dir + "/bin/git", fs::perms::owner_all);
    tracedPath = dir + "/bin:" + plainPath;

    repo = dir + "/repo";
    fs::create_directories(repo);
    Git(repo, {"init", "-q", "-b", "main"});
    blobs[0] = Git(repo, {"hash-object", "-w", "--stdin"}, "one\n");
    blobs[1] = Git(repo, {"hash-object", "-w", "--stdin"}, "two\n");
    std::string info;
    info.reserve(static_cast<size_t>(entries) * 72);
    for (long i = 0; i < entries; ++i) {
      info += fmt::format("100644 blob {}\td{:03}/e{}/f{:06}.txt\n", blobs[0], i / 1000,
                          i / 100 % 10, i);
    }
    Git(repo, {"update-index", "--index-info"}, std::move(info));
    const std::string tree = Git(repo, {"write-tree"});
    const std::string commit = Git(repo, {"commit-tree", tree, "-m", "large"});
    std::string updates = fmt::format("create refs/heads/main {}\n", commit);
    for (long i = 1; i < refs; ++i) {
      updates += fmt::format("create refs/{}/r{:05} {}\n", i % 5 ? "heads" : "tags", i, commit);
    }
    Git(repo, {"update-ref", "--stdin"}, std::move(updates));
    Git(repo, {"pack-refs", "--all"});
  }
  ~Fixture() { fs::remove_all(dir); }

  // Points one index entry at the other blob; the index file is rewritten.
  void ChangeIndex() {
    const std::string& blob = blobs[++flips % 2];
    Git(repo, {"update-index", "--cacheinfo", "100644," + blob + ",d000/e0/f000000.txt"});
  }

  // The argument lines of every git process started during fn.
  std::vector<std::string> Traced(const std::function<void()>& fn) {
    fs::remove(log);
    setenv("PATH", tracedPath.c_str(), 1);
    fn();
    setenv("PATH", plainPath.c_str(), 1);
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  gitCapture Capture(const gitCapture& prev) {
    return readGitState("r", repo, ".", prev.indexSig, prev.stagedTree);
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

bool Captured(const gitCapture& c) {
  return c.st && !c.locked && !c.err && !c.stagedTree.empty() && !c.indexSig.empty();
}

// Counters of one traced capture and of the fixture.
void Report(benchmark::State& state, const std::vector<std::string>& argv) {
  Fixture& f = Shared();
  const auto writeTrees = std::count_if(argv.begin(), argv.end(), [](const std::string& a) {
    return a.find("write-tree") != std::string::npos;
  });
  state.counters["git_processes"] = static_cast<double>(argv.size());
  state.counters["write_tree_runs"] = static_cast<double>(writeTrees);
  state.counters["index_entries"] = static_cast<double>(f.entries);
  state.counters["refs"] = static_cast<double>(f.refs);
  std::error_code ec;
  state.counters["index_MiB"] =
      static_cast<double>(fs::file_size(f.repo + "/.git/index", ec)) / (1024.0 * 1024.0);
  std::string git;
  for (const std::string& a : argv) git += (git.empty() ? "" : "; ") + a;
  state.SetLabel(writeTrees == 0 ? "no write-tree: " + git : git);
}

void BM_CaptureUnchangedIndex(benchmark::State& state) {
  Fixture& f = Shared();
  const gitCapture first = f.Capture({});
  if (!Captured(first)) {
    state.SkipWithError("the first capture failed");
    return;
  }
  for (auto _ : state) {
    gitCapture c = f.Capture(first);
    if (!Captured(c) || c.stagedTree != first.stagedTree) {
      state.SkipWithError("the staged tree was not reused");
      return;
    }
  }
  Report(state, f.Traced([&] { (void)f.Capture(first); }));
}
BENCHMARK(BM_CaptureUnchangedIndex)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CaptureChangedIndex(benchmark::State& state) {
  Fixture& f = Shared();
  gitCapture prev = f.Capture({});
  if (!Captured(prev)) {
    state.SkipWithError("the first capture failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    f.ChangeIndex();
    state.ResumeTiming();
    gitCapture c = f.Capture(prev);
    if (!Captured(c) || c.indexSig == prev.indexSig || c.stagedTree == prev.stagedTree) {
      state.SkipWithError("the changed index did not yield a new staged tree");
      return;
    }
    prev = std::move(c);
  }
  f.ChangeIndex();
  Report(state, f.Traced([&] { (void)f.Capture(prev); }));
}
BENCHMARK(BM_CaptureChangedIndex)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velbrook::engine

BENCHMARK_MAIN();
