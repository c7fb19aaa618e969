// Small helpers of the engine's tests and benchmarks: files and their times, temporary
// folders, the wall clock and polling waits. All are plain functions, safe to call from
// any thread.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/timer.h"
#include "sync/internal/engine/local.h"

namespace velbrook::engine {

// Writes data to p, replacing what was there; the parent folders are made first.
inline void Write(const std::filesystem::path& p, std::string_view data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// The file's bytes, or none when it cannot be opened. A folder opens and reads as empty.
inline std::optional<std::string> ReadIfPresent(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();  // a read error ends the copy instead of throwing
  return std::move(out).str();
}

// The file's bytes; empty when it cannot be opened.
inline std::string Read(const std::filesystem::path& p) { return ReadIfPresent(p).value_or(""); }

// The modification time of p itself (links not followed), in ns since the epoch.
inline int64_t DiskMtime(const std::filesystem::path& p) {
  struct stat st = {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return mtimeNS(st);
}

// Sets both times of p itself (links not followed) to ns since the epoch.
inline void SetMtime(const std::filesystem::path& p, int64_t ns) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The wall clock in ns since the epoch.
inline int64_t NowNS() { return nowNS(); }

// A new folder named prefix and six random characters under the system's temporary
// folder; the caller removes it. Aborts when none can be made.
inline std::filesystem::path MakeTempDir(std::string_view prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Polls cond until it holds; false when it still does not after limit (a guard against
// hangs, not a timing test).
inline bool WaitUntil(const std::function<bool()>& cond,
                      base::Duration limit = std::chrono::seconds(30)) {
  const auto end = base::Clock::now() + limit;
  while (base::Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace velbrook::engine
