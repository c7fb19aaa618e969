#include "screenshare/browser/profile.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/error.h"

namespace velbrook::browser {

std::string NewUuid() {
  auto bytes = base::RandomBytes(16);
  std::string b = bytes.ok() ? *bytes : std::string(16, '\0');
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[(static_cast<unsigned char>(b[i]) >> 4) & 0xf];
    out += kHex[static_cast<unsigned char>(b[i]) & 0xf];
  }
  return out;
}

std::string TemporaryDirectory() {
  const char* t = getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

base::Result<std::string> CreateTemporaryProfile(const std::string& dir,
                                                 const std::function<std::string()>& uuid) {
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string path = dir + "/livekit-chrome-share-" + uuid();
    // mkdir never follows or reuses an existing name, link or not.
    if (mkdir(path.c_str(), 0700) == 0) {
      // The umask may only have narrowed the mode; make it exact.
      if (chmod(path.c_str(), 0700) != 0) return base::ErrnoError("chmod " + path, errno);
      return path;
    }
    if (errno != EEXIST) return base::ErrnoError("mkdir " + path, errno);
  }
  return base::Error::New("mkdir: no free profile name in " + dir);
}

base::Error RemoveTemporaryProfile(const std::string& path) {
  std::error_code ec;
  // The browser's helper processes may still add or delete files while the folder goes,
  // which stops a pass of remove_all; the next pass takes what is left.
  for (int pass = 0; pass < 10; pass++) {
    // remove_all removes a link itself, never what it points to.
    std::filesystem::remove_all(path, ec);
    if (!ec) return {};
    if (ec != std::errc::no_such_file_or_directory && ec != std::errc::directory_not_empty) break;
  }
  return base::Error::New("remove " + path + ": " + ec.message());
}

}  // namespace velbrook::browser
