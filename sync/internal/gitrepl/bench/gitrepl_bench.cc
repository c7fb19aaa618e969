// Git processes started per call of the calls a git capture makes, counted through a
// `git` on PATH that records each start. The figures are printed as counters.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "sync/internal/gitrepl/gitrepl.h"

namespace velbrook::gitrepl {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  std::string dir, count_file;
  Repo repo;

  Fixture() {
    dir = fs::temp_directory_path() / "vb-gitrepl-bench-XXXXXX";
    if (!mkdtemp(dir.data())) std::abort();
    count_file = dir + "/starts";
    fs::create_directories(dir + "/bin");
    std::ofstream(dir + "/bin/git")
        << "#!/bin/sh\necho >> '" << count_file << "'\nexec /usr/bin/git \"$@\"\n";
    fs::permissions(dir + "/bin/git", fs::perms::owner_all);
    setenv("PATH", (dir + "/bin:" + getenv("PATH")).c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    std::string work = dir + "/repo";
    fs::create_directories(work);
    std::vector<std::string> ident = {"GIT_AUTHOR_NAME=B", "GIT_AUTHOR_EMAIL=b@example.com",
                                      "GIT_COMMITTER_NAME=B", "GIT_COMMITTER_EMAIL=b@example.com"};
    for (int i = 0; i < 200; ++i) std::ofstream(work + "/f" + std::to_string(i)) << i;
    for (auto args : std::vector<std::vector<std::string>>{
             {"init", "-q", "-b", "main"}, {"add", "."}, {"commit", "-q", "-m", "one"}}) {
      if (run(work, ident, args).err) std::abort();
    }
    auto r = Open(work);
    if (!r.ok()) std::abort();
    repo = *r;
  }
  ~Fixture() { fs::remove_all(dir); }

  int64_t Starts() {
    std::ifstream in(count_file);
    return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void Measure(benchmark::State& state, const std::function<void(const Repo&)>& call) {
  Fixture& f = Shared();
  int64_t before = f.Starts();
  for (auto _ : state) call(f.repo);
  state.counters["git_processes"] =
      static_cast<double>(f.Starts() - before) / static_cast<double>(state.iterations());
}

void BM_Refs(benchmark::State& s) {
  Measure(s, [](const Repo& r) { (void)r.Refs(); });
}
void BM_Head(benchmark::State& s) {
  Measure(s, [](const Repo& r) { r.Head(); });
}
void BM_HeadFromRefs(benchmark::State& s) {
  Measure(s, [](const Repo& r) { r.HeadFromRefs({{"refs/heads/main", std::string(40, 'a')}}); });
}
void BM_IndexSig(benchmark::State& s) {
  Measure(s, [](const Repo& r) { r.IndexSig(); });
}
void BM_StagedTree(benchmark::State& s) {
  Measure(s, [](const Repo& r) { r.StagedTree(); });
}
void BM_TreeOfHead(benchmark::State& s) {
  Measure(s, [](const Repo& r) { r.TreeOf("HEAD"); });
}
void BM_LocksAndInProgress(benchmark::State& s) {
  Measure(s, [](const Repo& r) {
    r.Locked();
    r.InProgress();
  });
}
// A capture as it reads a repository: refs, HEAD from disk, the index signature, the
// staged tree compared with HEAD's tree, locks and operations in progress.
void BM_CaptureSequence(benchmark::State& s) {
  Measure(s, [](const Repo& r) {
    auto refs = r.Refs();
    if (refs.ok()) r.HeadFromRefs(*refs);
    r.IndexSig();
    r.StagedTree();
    r.TreeOf("HEAD");
    r.Locked();
    r.InProgress();
  });
}

BENCHMARK(BM_Refs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Head)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeadFromRefs);
BENCHMARK(BM_IndexSig);
BENCHMARK(BM_StagedTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeOfHead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocksAndInProgress);
BENCHMARK(BM_CaptureSequence)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velbrook::gitrepl

BENCHMARK_MAIN();
