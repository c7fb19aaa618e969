// Store: the content-addressed store of whole file versions under the state folder.
//
// Blobs are named by the BLAKE3 hash of their content (Dir/ab/ab...), written through
// "<blob>.tmp" and a rename, and never change once in place. One Store is shared by
// every root actor, the content servers and the maintenance loop: all methods are safe
// for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "sync/internal/hash/hash.h"

namespace velbrook::versions {

// Get or Open of a blob that is not in the store.
extern const base::Error kNotFound;
// A hash argument that is not a 32-byte content hash.
extern const base::Error kBadHash;
// PutFile's source changed between hashing and copying; nothing was stored.
extern const base::Error kSourceChanged;
// Get of a blob whose content no longer matches its hash.
extern const base::Error kDamaged;

// An open blob for reading; closes its descriptor when destroyed.
class Blob {
 public:
  explicit Blob(int fd) : fd_(fd) {}
  Blob(Blob&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Blob& operator=(Blob&& o) noexcept;
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;
  ~Blob();

  int fd() const { return fd_; }

 private:
  int fd_;
};

class Store {
 public:
  explicit Store(std::string dir);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Dir() const { return dir_; }

  // Stores data under its hash unless that blob exists; returns the hash either way.
  // The blob is flushed to disk before Put returns, one that existed already too.
  base::Result<std::string> Put(std::string_view data);
  // Stores a regular file's content, streamed; returns its hash and size. The copy is
  // hashed again, so a file that changes meanwhile is refused, never misnamed. Flushed
  // like Put.
  base::Result<hash::FileSum> PutFile(const std::string& path);
  // Put and PutFile for content that only serves as a merge base: not flushed, so a
  // power cut may leave the blob short or empty. Get tells such a blob by its hash;
  // a later Put or PutFile of the same content makes it whole and flushes it.
  base::Result<std::string> PutBase(std::string_view data);
  base::Result<hash::FileSum> PutFileBase(const std::string& path);
  // PutBase of data whose hash the caller has just taken of these very bytes (checking a
  // peer's content, or hashing a scanned file): they are not hashed again.
  base::Error PutBase(std::string_view data, std::string_view hash);
  // The blob's content; kDamaged (and the blob removed) when it no longer matches its
  // hash.
  base::Result<std::string> Get(std::string_view hash);
  base::Result<Blob> Open(std::string_view hash);
  bool Has(std::string_view hash);
  // A missing blob is no error.
  base::Error Delete(std::string_view hash);
  // Bytes of every regular file under Dir: one walk on first need, then adjusted.
  int64_t Usage();

 private:
  class HashLock;
  struct LockSlot {
    std::mutex mu;
    int users = 0;  // holders and waiters; guarded by locks_mu_
  };

  std::string BlobPath(std::string_view hash) const;
  void EnsureUsage();
  // Writes a new blob of hash h and size bytes through its temporary file; fill writes
  // the content into the given descriptor and returns the number of bytes written.
  // With flush the blob is on disk when it returns: an existing one of that size is
  // flushed, one of another size (cut short by a power loss) written again.
  template <typename Fill>
  base::Error WriteBlob(const std::string& h, int64_t size, bool flush, Fill fill);
  base::Error PutData(std::string_view data, const std::string& h, bool flush);
  base::Result<hash::FileSum> PutPath(const std::string& path, bool flush);

  std::string dir_;
  std::once_flag usage_once_;
  std::atomic<int64_t> usage_{0};

  // Same-hash stores share one temporary name; they take turns per hash.
  std::mutex locks_mu_;
  std::unordered_map<std::string, std::unique_ptr<LockSlot>> locks_;
};

}  // namespace velbrook::versions
