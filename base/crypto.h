// Hashes, MACs, random bytes and constant-time comparison, backed by OpenSSL.
//
// Free functions are safe for concurrent use; a Sha256 hasher belongs to one task.
// Digests and MACs are raw bytes in std::string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

struct evp_md_ctx_st;

namespace base {

inline constexpr size_t kSha256Size = 32;

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void Update(std::string_view data);
  // The 32-byte digest; the hasher starts over afterwards.
  std::string Finish();

 private:
  ::evp_md_ctx_st* ctx_;
};

std::string Sha256Sum(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

// n bytes from the cryptographic random source.
Result<std::string> RandomBytes(size_t n);

// Equal lengths and equal bytes; the time taken depends only on the length.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace base
