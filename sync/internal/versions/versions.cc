#include "sync/internal/versions/versions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"

namespace velbrook::versions {

const base::Error kNotFound = base::Error::New("blob not found");
const base::Error kBadHash = base::Error::New("hash is not 32 bytes");
const base::Error kDamaged = base::Error::New("blob does not match its hash");
const base::Error kSourceChanged = base::Error::New("source changed while being stored");

namespace {

constexpr size_t kCopySize = 256 * 1024;

base::Error CheckHash(std::string_view h) {
  if (h.size() != hash::kSize) return base::Wrapf(kBadHash, "hash of {} bytes", h.size());
  return {};
}

base::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError(fmt::format("write {}", path), errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Creates dir and its missing parents with exactly mode 0700.
base::Error MakeDirs(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) == 0) {
    chmod(dir.c_str(), 0700);  // exact mode whatever the umask
    return {};
  }
  if (errno == EEXIST) return {};
  if (errno != ENOENT) return base::ErrnoError(fmt::format("mkdir {}", dir), errno);
  size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos || slash == 0) {
    return base::ErrnoError(fmt::format("mkdir {}", dir), ENOENT);
  }
  VB_RETURN_IF_ERROR(MakeDirs(dir.substr(0, slash)));
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::ErrnoError(fmt::format("mkdir {}", dir), errno);
  }
  chmod(dir.c_str(), 0700);
  return {};
}

// Sum of the sizes of every entry under the directory fd that is not a directory.
// Unreadable entries are passed over. Takes ownership of fd.
int64_t WalkSize(int fd) {
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return 0;
  }
  int64_t total = 0;
  while (struct dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) total += WalkSize(sub);
    } else {
      total += st.st_size;
    }
  }
  closedir(d);
  return total;
}

}  // namespace

Blob& Blob::operator=(Blob&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Blob::~Blob() {
  if (fd_ >= 0) close(fd_);
}

// Holds the per-hash lock of one hash for its lifetime.
class Store::HashLock {
 public:
  HashLock(Store& s, const std::string& h) : store_(s), hash_(h) {
    {
      std::lock_guard l(store_.locks_mu_);
      auto& slot = store_.locks_[hash_];
      if (!slot) slot = std::make_unique<LockSlot>();
      slot_ = slot.get();
      slot_->users++;
    }
    slot_->mu.lock();
  }
  ~HashLock() {
    slot_->mu.unlock();
    std::lock_guard l(store_.locks_mu_);
    if (--slot_->users == 0) store_.locks_.erase(hash_);
  }
  HashLock(const HashLock&) = delete;
  HashLock& operator=(const HashLock&) = delete;

 private:
  Store& store_;
  std::string hash_;
  LockSlot* slot_;
};

Store::Store(std::string dir) : dir_(std::move(dir)) {}

std::string Store::BlobPath(std::string_view h) const {
  std::string hex = base::HexEncode(h);
  return fmt::format("{}/{}/{}", dir_, hex.substr(0, 2), hex);
}

void Store::EnsureUsage() {
  std::call_once(usage_once_, [this] {
    int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) usage_.fetch_add(WalkSize(fd));
  });
}

int64_t Store::Usage() {
  EnsureUsage();
  return usage_.load();
}

bool Store::Has(std::string_view h) {
  if (CheckHash(h)) return false;
  struct stat st;
  return stat(BlobPath(h).c_str(), &st) == 0;
}

template <typename Fill>
base::Error Store::WriteBlob(const std::string& h, int64_t size, bool flush, Fill fill) {
  const std::string path = BlobPath(h);
  HashLock lock(*this, h);
  struct stat st;
  int64_t replaced = 0;  // bytes of a short blob written again
  if (stat(path.c_str(), &st) == 0) {
    if (!flush) return {};  // stored meanwhile
    if (st.st_size == size) {
      // Perhaps stored as a base, never flushed.
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return base::ErrnoError(fmt::format("open {}", path), errno);
      int rc = fsync(fd);
      int err = errno;
      close(fd);
      if (rc != 0) return base::ErrnoError(fmt::format("sync {}", path), err);
      return {};
    }
    replaced = st.st_size;
  }

  EnsureUsage();
  // The common case costs one open: the blob's folder exists and no temporary file is
  // left over. A missing folder is made and a leftover replaced after a failed try.
  const std::string tmp = path + ".tmp";
  int64_t leftover = 0;  // a leftover was counted by the first walk
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT) {
    VB_RETURN_IF_ERROR(MakeDirs(path.substr(0, path.find_last_of('/'))));
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0 && errno == EEXIST) {
    leftover = lstat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return base::ErrnoError(fmt::format("create {}", tmp), errno);
  auto fail = [&](base::Error err) {
    if (fd >= 0) close(fd);
    if (unlink(tmp.c_str()) == 0) usage_.fetch_sub(leftover);
    return err;
  };
  if (fchmod(fd, 0600) != 0) return fail(base::ErrnoError(fmt::format("chmod {}", tmp), errno));
  base::Result<int64_t> written = fill(fd, tmp);
  if (!written.ok()) return fail(written.error());
  // Without the flush a power cut could leave an empty blob trusted by its name.
  if (flush && fsync(fd) != 0) return fail(base::ErrnoError(fmt::format("sync {}", tmp), errno));
  int rc = close(fd);
  fd = -1;
  if (rc != 0) return fail(base::ErrnoError(fmt::format("close {}", tmp), errno));
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(base::ErrnoError(fmt::format("rename {}", tmp), errno));
  }
  usage_.fetch_add(*written - leftover - replaced);
  return {};
}

base::Result<std::string> Store::Put(std::string_view data) {
  std::string h = hash::Sum(data);
  VB_RETURN_IF_ERROR(PutData(data, h, true));
  return h;
}

base::Result<std::string> Store::PutBase(std::string_view data) {
  std::string h = hash::Sum(data);
  VB_RETURN_IF_ERROR(PutData(data, h, false));
  return h;
}

base::Error Store::PutBase(std::string_view data, std::string_view hash) {
  VB_RETURN_IF_ERROR(CheckHash(hash));
  return PutData(data, std::string(hash), false);
}

base::Result<hash::FileSum> Store::PutFile(const std::string& path) { return PutPath(path, true); }

base::Result<hash::FileSum> Store::PutFileBase(const std::string& path) {
  return PutPath(path, false);
}

base::Error Store::PutData(std::string_view data, const std::string& h, bool flush) {
  const auto size = static_cast<int64_t>(data.size());
  return WriteBlob(h, size, flush, [&](int fd, const std::string& tmp) -> base::Result<int64_t> {
    VB_RETURN_IF_ERROR(WriteAll(fd, data, tmp));
    return size;
  });
}

base::Result<hash::FileSum> Store::PutPath(const std::string& source, bool flush) {
  VB_ASSIGN_OR_RETURN(hash::FileSum sum, hash::File(source));
  if (!flush && Has(sum.hash)) return sum;

  VB_RETURN_IF_ERROR(WriteBlob(sum.hash, sum.size, flush,
                               [&](int out, const std::string& tmp) -> base::Result<int64_t> {
                                 int in = open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                                 if (in < 0)
                                   return base::ErrnoError(fmt::format("open {}", source), errno);
                                 Blob closer(in);
                                 struct stat st;
                                 if (fstat(in, &st) != 0)
                                   return base::ErrnoError(fmt::format("stat {}", source), errno);
                                 if (!S_ISREG(st.st_mode))
                                   return base::Wrapf(hash::kNotRegular, "store {}", source);

                                 auto buf = std::make_unique_for_overwrite<char[]>(kCopySize);
                                 hash::Hasher hasher;
                                 int64_t copied = 0;
                                 for (;;) {
                                   ssize_t n = read(in, buf.get(), kCopySize);
                                   if (n < 0) {
                                     if (errno == EINTR) continue;
                                     return base::ErrnoError(fmt::format("read {}", source), errno);
                                   }
                                   if (n == 0) break;
                                   std::string_view chunk(buf.get(), static_cast<size_t>(n));
                                   hasher.Update(chunk);
                                   VB_RETURN_IF_ERROR(WriteAll(out, chunk, tmp));
                                   copied += n;
                                 }
                                 if (copied != sum.size || hasher.Sum() != sum.hash) {
                                   return base::Wrapf(kSourceChanged, "store {}", source);
                                 }
                                 return copied;
                               }));
  return sum;
}

base::Result<Blob> Store::Open(std::string_view h) {
  VB_RETURN_IF_ERROR(CheckHash(h));
  const std::string path = BlobPath(h);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return base::Wrapf(kNotFound, "open {}", base::HexEncode(h));
    return base::ErrnoError(fmt::format("open {}", path), errno);
  }
  return Blob(fd);
}

base::Result<std::string> Store::Get(std::string_view h) {
  VB_ASSIGN_OR_RETURN(Blob blob, Open(h));
  struct stat st;
  if (fstat(blob.fd(), &st) != 0) return base::ErrnoError("stat blob", errno);
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() + 4096);
    ssize_t n = read(blob.fd(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError(fmt::format("read {}", BlobPath(h)), errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  if (hash::Sum(out) != h) {
    // A base cut short by a power loss: gone, so that the next store writes it whole.
    EnsureUsage();
    HashLock lock(*this, std::string(h));
    struct stat now;
    const std::string path = BlobPath(h);
    if (stat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && unlink(path.c_str()) == 0) {
      usage_.fetch_sub(st.st_size);
    }
    return base::Wrapf(kDamaged, "read {}", base::HexEncode(h));
  }
  return out;
}

base::Error Store::Delete(std::string_view h) {
  VB_RETURN_IF_ERROR(CheckHash(h));
  EnsureUsage();
  const std::string path = BlobPath(h);
  HashLock lock(*this, std::string(h));
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::ErrnoError(fmt::format("stat {}", path), errno);
  }
  if (unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return base::ErrnoError(fmt::format("remove {}", path), errno);
  }
  usage_.fetch_sub(st.st_size);
  return {};
}

}  // namespace velbrook::versions
