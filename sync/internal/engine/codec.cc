#include "sync/internal/engine/codec.h"

// For the frame header: the fast path of decompress checks its window like the stream.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <functional>
#include <memory>

#include "base/error.h"

namespace velbrook::engine {

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

ZSTD_CCtx* encoder() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> c(ZSTD_createCCtx());
  return c.get();
}

ZSTD_DCtx* decoder() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> d([] {
    ZSTD_DCtx* c = ZSTD_createDCtx();
    // A frame names the window the decoder allocates; a few bytes could otherwise take
    // 128 MiB per decoding thread.
    ZSTD_DCtx_setParameter(c, ZSTD_d_windowLogMax, kWindowLogMax);
    return c;
  }());
  return d.get();
}

base::Error tooLarge(size_t limit) {
  return base::Errorf("zstd: content larger than {} bytes", limit);
}

}  // namespace

Compressed compress(std::string_view content) {
  if (content.size() >= kCompressMin) {
    std::string out(ZSTD_compressBound(content.size()), '\0');
    size_t n =
        ZSTD_compressCCtx(encoder(), out.data(), out.size(), content.data(), content.size(), 1);
    if (!ZSTD_isError(n) && n <= content.size() * 9 / 10) {
      out.resize(n);
      return {std::move(out), true};
    }
  }
  return {std::string(content), false};
}

base::Error decompressTo(std::string_view data, size_t limit,
                         const std::function<base::Error(std::string_view)>& sink) {
  ZSTD_DCtx* d = decoder();
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  std::string buf(ZSTD_DStreamOutSize(), '\0');
  size_t total = 0;
  // One piece of output: counted against the limit, then handed on.
  auto emit = [&](size_t n) -> base::Error {
    if (n > limit - total) return tooLarge(limit);
    total += n;
    return n == 0 ? base::Error() : sink(std::string_view(buf.data(), n));
  };
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  size_t last = 0;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(last)) {
      return base::Errorf("zstd: {}", ZSTD_getErrorName(last));
    }
    VB_RETURN_IF_ERROR(emit(o.pos));
    if (o.pos == 0 && last != 0 && in.pos == in.size) break;
  }
  // Flush what the decoder still holds for a frame whose input is all in.
  for (;;) {
    if (last == 0) break;
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(last)) return base::Errorf("zstd: {}", ZSTD_getErrorName(last));
    VB_RETURN_IF_ERROR(emit(o.pos));
    if (o.pos == 0) break;
  }
  if (last != 0) return base::Errorf("zstd: truncated frame");
  return base::Error();
}

base::Result<std::string> decompress(std::string_view data, size_t limit) {
  // One frame that names its content size, as compress makes them: decoded at once into
  // a string of that size, rather than in pieces through the stream's buffer.
  ZSTD_frameHeader h;
  if (ZSTD_getFrameHeader(&h, data.data(), data.size()) == 0 && h.frameType == ZSTD_frame &&
      h.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN &&
      h.windowSize <= (uint64_t{1} << kWindowLogMax) &&
      ZSTD_findFrameCompressedSize(data.data(), data.size()) == data.size()) {
    if (h.frameContentSize > limit) return tooLarge(limit);
    std::string out(static_cast<size_t>(h.frameContentSize), '\0');
    const size_t n =
        ZSTD_decompressDCtx(decoder(), out.data(), out.size(), data.data(), data.size());
    if (ZSTD_isError(n)) return base::Errorf("zstd: {}", ZSTD_getErrorName(n));
    if (n != out.size()) return base::Errorf("zstd: truncated frame");
    return out;
  }
  std::string out;
  VB_RETURN_IF_ERROR(decompressTo(data, limit, [&out](std::string_view piece) {
    out.append(piece);
    return base::Error();
  }));
  return out;
}

}  // namespace velbrook::engine
