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

// A frame that names its content size is decoded at once, a streamed one in pieces: the
// limit holds for both, and frames one after another decode to their contents joined.
TEST(CodecTest, DecompressHoldsItsLimitWhetherTheFrameNamesItsSizeOrNot) {
  const std::string in = Mixed(100000, 2000, 3);
  const Compressed sized = compress(in);
  ASSERT_TRUE(sized.zstd);
  std::string streamed(ZSTD_compressBound(in.size()), '\0');
  {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    streamed.resize(ZSTD_compress2(c, streamed.data(), streamed.size(), in.data(), in.size()));
    ZSTD_freeCCtx(c);
  }
  for (const std::string& frame : {sized.bytes, streamed}) {
    EXPECT_EQ(decompress(frame, in.size()).value_or(""), in);
    EXPECT_FALSE(decompress(frame, in.size() - 1).ok());
  }
  EXPECT_EQ(decompress(sized.bytes + sized.bytes).value_or(""), in + in);
  EXPECT_FALSE(decompress(sized.bytes + sized.bytes, 2 * in.size() - 1).ok());
  EXPECT_FALSE(decompress(sized.bytes + "x").ok());
}

// A streamed frame (no content size) whose header names a window of 2^window_log bytes.
std::string FrameWithWindow(const std::string& in, int window_log) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(in.size()) + 64, '\0');
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  // Fed as a stream, so that the window is not fitted to the input's size.
  EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(c, &dst, &src, ZSTD_e_continue)));
  ZSTD_inBuffer none{nullptr, 0, 0};
  size_t left = ZSTD_compressStream2(c, &dst, &none, ZSTD_e_end);
  ZSTD_freeCCtx(c);
  EXPECT_EQ(left, 0u);
  out.resize(dst.pos);
  return out;
}

// A frame decides how much memory the decoder allocates for its window: a few bytes
// from a peer could take 128 MiB per decoding thread.
TEST(CodecTest, DecompressRefusesFramesWithAWindowPast8MiB) {
  const std::string in(3 << 20, '\0');
  EXPECT_EQ(decompress(FrameWithWindow(in, 23)).value_or(""), in);
  auto huge = decompress(FrameWithWindow(in, 27));
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().message().find("zstd:"), std::string::npos) << huge.error().message();
  // compress's own frames stay well within.
  const std::string big = Mixed(4 << 20, 1 << 20, 7);
  EXPECT_EQ(decompress(compress(big).bytes).value_or(""), big);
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
