// Content hashes: unkeyed BLAKE3 with the standard 32-byte output.
//
// A hash is held as its 32 raw bytes in a std::string, the form used on the wire and
// in the index. The free functions are safe for concurrent use; a Hasher belongs to
// the one thread that feeds it.
#pragma once

#include <blake3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace velbrook::hash {

inline constexpr size_t kSize = BLAKE3_OUT_LEN;

// Returned (wrapped) by File for a directory, FIFO, device or socket.
extern const base::Error kNotRegular;

// Incremental BLAKE3.
class Hasher {
 public:
  Hasher();
  void Update(std::string_view data);
  // The hash of everything fed so far; the hasher can keep going afterwards.
  std::string Sum() const;

 private:
  blake3_hasher state_;
};

std::string Sum(std::string_view data);

struct FileSum {
  std::string hash;
  int64_t size = 0;  // bytes read
};

// Hashes a regular file as a stream. The file is opened without blocking, so a FIFO
// is refused instead of stalling the caller.
base::Result<FileSum> File(const std::string& path);

}  // namespace velbrook::hash
