// The latency bench: a writer of time-stamped probe files and an observer that reports
// how long each took to arrive. Runs on velbrook-sync's main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "sync/cmd/velbrook-sync/dirwatch.h"

namespace velbrook::synccli {

// args follow the word "bench"; usage is printed for a missing "latency" or --dir.
int Bench(const std::vector<std::string>& args, const std::string& usage);

// Records probes seen by watcher until wait passes without a new one; prints one line
// per probe to out, then the report. Warnings (a dropped-events notice) go to err.
std::vector<double> observeProbes(DirWatcher& watcher, base::Duration wait,
                                  const std::function<void(std::string_view)>& out,
                                  const std::function<void(std::string_view)>& err);

// The summary line ("no probes observed" when empty), with a line feed.
std::string report(std::vector<double> latencies);

// "probe-%04d.txt".
std::string ProbeName(int64_t index);

}  // namespace velbrook::synccli
