#include "sync/internal/hash/hash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/encoding.h"

// The same cases run against the portable-only build under another suite name.
#ifndef HASH_SUITE
#define HASH_SUITE Hash
#endif

namespace velbrook::hash {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "hash_test.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Deterministic bytes that do not repeat with a short period.
std::string Generate(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x >> 56);
  }
  return out;
}

// The reference hash from the b3sum tool.
std::string B3sum(const fs::path& file) {
  std::string cmd = "b3sum --no-names '" + file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char line[128] = {};
  std::string out = fgets(line, sizeof line, p) ? line : "";
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(HASH_SUITE, MatchesB3sumAtChunkBoundaries) {
  TempDir dir;
  const size_t sizes[] = {0,     1,     1023,  1024,          1025,    2048,
                          16383, 16384, 16385, (1 << 20) + 7, 9u << 20};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    std::string data = Generate(n, n);
    fs::path file = dir.path() / ("in" + std::to_string(n));
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(n));
    std::string want = B3sum(file);
    ASSERT_EQ(want.size(), 64u) << "b3sum gave no hash";

    std::string sum = Sum(data);
    EXPECT_EQ(sum.size(), kSize);
    EXPECT_EQ(base::HexEncode(sum), want);

    auto got = File(file.string());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(base::HexEncode(got->hash), want);
    EXPECT_EQ(got->size, static_cast<int64_t>(n));
  }
}

TEST(HASH_SUITE, EmptyInputHasStandardHash) {
  EXPECT_EQ(base::HexEncode(Sum("")),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(HASH_SUITE, HasherInPiecesEqualsOneShot) {
  std::string data = Generate(100000, 7);
  Hasher h;
  size_t step = 1;
  for (size_t off = 0; off < data.size(); off += step, step = step * 3 + 1) {
    h.Update(std::string_view(data).substr(off, step));
  }
  EXPECT_EQ(h.Sum(), Sum(data));
}

TEST(HASH_SUITE, FileErrors) {
  TempDir dir;
  auto missing = File((dir.path() / "missing").string());
  EXPECT_FALSE(missing.ok());

  // A FIFO with no writer would block a plain open; it must be refused at once.
  fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto got = File(fifo.string());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), kNotRegular)) << got.error().message();

  got = File(dir.path().string());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), kNotRegular)) << got.error().message();
}

}  // namespace
}  // namespace velbrook::hash
