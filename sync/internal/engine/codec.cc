#include "sync/internal/engine/codec.h"

#include <zstd.h>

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

base::Result<std::string> decompress(std::string_view data, size_t limit) {
  ZSTD_DCtx* d = decoder();
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  std::string out;
  std::string buf(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  size_t last = 0;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(last)) {
      return base::Errorf("zstd: {}", ZSTD_getErrorName(last));
    }
    if (o.pos > limit - out.size()) return tooLarge(limit);
    out.append(buf.data(), o.pos);
    if (o.pos == 0 && last != 0 && in.pos == in.size) break;
  }
  // Flush what the decoder still holds for a frame whose input is all in.
  for (;;) {
    if (last == 0) break;
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(last)) return base::Errorf("zstd: {}", ZSTD_getErrorName(last));
    if (o.pos > limit - out.size()) return tooLarge(limit);
    out.append(buf.data(), o.pos);
    if (o.pos == 0) break;
  }
  if (last != 0) return base::Errorf("zstd: truncated frame");
  return out;
}

}  // namespace velbrook::engine
