#include "sync/internal/hash/hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace velbrook::hash {

const base::Error kNotRegular = base::Error::New("not a regular file");

namespace {

// Large reads let the SIMD code hash many chunks at once.
constexpr size_t kReadSize = 256 * 1024;

}  // namespace

Hasher::Hasher() { blake3_hasher_init(&state_); }

void Hasher::Update(std::string_view data) {
  blake3_hasher_update(&state_, data.data(), data.size());
}

std::string Hasher::Sum() const {
  std::string out(kSize, '\0');
  blake3_hasher_finalize(&state_, reinterpret_cast<uint8_t*>(out.data()), out.size());
  return out;
}

std::string Sum(std::string_view data) {
  Hasher h;
  h.Update(data);
  return h.Sum();
}

base::Result<FileSum> File(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError(fmt::format("open {}", path), errno);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  struct stat st;
  if (fstat(fd, &st) != 0) return base::ErrnoError(fmt::format("stat {}", path), errno);
  if (!S_ISREG(st.st_mode)) return base::Wrapf(kNotRegular, "hash {}", path);

  auto buf = std::make_unique_for_overwrite<char[]>(kReadSize);
  Hasher h;
  FileSum out;
  for (;;) {
    ssize_t n = read(fd, buf.get(), kReadSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError(fmt::format("read {}", path), errno);
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.get(), static_cast<size_t>(n)));
    out.size += n;
  }
  out.hash = h.Sum();
  return out;
}

}  // namespace velbrook::hash
