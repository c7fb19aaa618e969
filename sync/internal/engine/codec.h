// Zstandard coding of content sent to peers: the chunk rule shared by senders and
// content servers, and the decoder used by reconciliation and fetching.
//
// Safe from any thread: each thread keeps its own encoder and decoder context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velbrook::engine {

// Content shorter than this is never compressed.
inline constexpr size_t kCompressMin = 512;
// The largest window a decoded frame may use (8 MiB); compress's frames use at most
// 512 KiB. A frame that needs more fails to decode.
inline constexpr int kWindowLogMax = 23;

struct Compressed {
  std::string bytes;
  bool zstd = false;
};

// One Zstandard frame at the fastest level when content has at least kCompressMin
// bytes and the frame is at most 9/10 of its length (rounded down); else content as is.
Compressed compress(std::string_view content);
// Decodes one or more Zstandard frames; corrupt input, a frame whose window is over
// 2^kWindowLogMax bytes, and output of more than limit bytes, is an error.
base::Result<std::string> decompress(std::string_view data, size_t limit = SIZE_MAX);
// The same decoding, its output handed to sink in pieces of at most
// ZSTD_DStreamOutSize() bytes as it comes; the first error of sink ends it.
base::Error decompressTo(std::string_view data, size_t limit,
                         const std::function<base::Error(std::string_view)>& sink);

}  // namespace velbrook::engine
