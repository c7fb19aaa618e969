#include "sync/internal/engine/codec.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <thread>
#include <vector>

namespace velbrook::engine {
namespace {

// Random bytes for the first `noise` bytes, zeros after: the compressed size grows
// with noise.
std::string Mixed(size_t n, size_t noise, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < noise; ++i) out[i] = static_cast<char>(rng());
  return out;
}

TEST(CodecTest, CompressesFrom512BytesWhenItSavesATenth) {
  const std::string repetitive(511, 'a');
  Compressed c = compress(repetitive);
  EXPECT_FALSE(c.zstd);
  EXPECT_EQ(c.bytes, repetitive);

  // Around the gain limit of 1000 bytes (900), the frame is kept exactly when it is
  // at most 900 bytes long.
  int kept = 0, refused = 0;
  for (size_t noise = 820; noise <= 960; ++noise) {
    std::string in = Mixed(1000, noise, noise);
    std::string frame(ZSTD_compressBound(in.size()), '\0');
    size_t n = ZSTD_compress(frame.data(), frame.size(), in.data(), in.size(), 1);
    ASSERT_FALSE(ZSTD_isError(n));
    Compressed got = compress(in);
    EXPECT_EQ(got.zstd, n <= 900) << noise << " " << n;
    if (got.zstd) {
      ++kept;
      EXPECT_EQ(decompress(got.bytes).value_or(""), in);
    } else {
      ++refused;
      EXPECT_EQ(got.bytes, in);
    }
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(refused, 0);
}

TEST(CodecTest, DecompressRejectsCorruptAndTruncatedFrames) {
  std::string text(100000, 'x');
  Compressed c = compress(text);
  ASSERT_TRUE(c.zstd);
  EXPECT_FALSE(decompress("not a zstd frame").ok());
  EXPECT_FALSE(decompress(c.bytes.substr(0, c.bytes.size() - 3)).ok());
  EXPECT_EQ(decompress(c.bytes).value_or(""), text);
}

TEST(CodecTest, ThreadsCodeAtTheSameTime) {
  std::vector<std::thread> threads;
  std::atomic<int> bad = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 50; ++i) {
        std::string in(2000 + t * 10 + i, static_cast<char>('a' + t));
        in[i] = 'z';
        Compressed c = compress(in);
        if (!c.zstd || decompress(c.bytes).value_or("") != in) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace velbrook::engine
