#include "screenshare/keystore/keystore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fs.h"
#include "base/proc.h"

namespace velbrook::keystore {

std::string DefaultFallbackDir(const std::string& service) {
  return base::JoinPath(base::EnvOr("HOME", "/"), ".velbrook/keystore/" + service);
}

namespace {

std::string FileName(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-' || (c == '.' && i > 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out.empty() ? "%" : out;
}

class FileStore final : public ItemStore {
 public:
  explicit FileStore(std::string dir, std::function<void()> first_write = nullptr)
      : dir_(std::move(dir)), first_write_(std::move(first_write)) {}

  base::Result<std::optional<std::string>> Read(const std::string& key) override {
    std::string path = base::JoinPath(dir_, FileName(key));
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
    VB_ASSIGN_OR_RETURN(std::string data, base::ReadFile(path));
    return std::optional<std::string>(std::move(data));
  }

  base::Error Write(const std::string& key, std::string_view data) override {
    VB_RETURN_IF_ERROR(base::MakeDirs(dir_));
    // An existing folder made by someone else keeps its mode unless it is ours to tighten.
    ::chmod(dir_.c_str(), 0700);
    VB_RETURN_IF_ERROR(base::ReplaceFile(base::JoinPath(dir_, FileName(key)), data, 0600));
    if (first_write_) std::exchange(first_write_, nullptr)();
    return base::Error();
  }

 private:
  std::string dir_;
  std::function<void()> first_write_;
};

}  // namespace

std::unique_ptr<ItemStore> OpenFileStore(const std::string& dir) {
  return std::make_unique<FileStore>(dir);
}

std::unique_ptr<ItemStore> OpenItemStore(const std::string& service,
                                         const std::string& fallback_dir,
                                         const std::function<void(std::string_view)>& log) {
  auto secret = OpenSecretService(service);
  if (secret.ok()) return std::move(secret).value();
  // Said once, when the first secret comes to rest in a file.
  std::function<void()> notice;
  if (log) {
    notice = [log, line = fmt::format(
                       "secret store: {}; keeping items in {} (files of mode 0600, not encrypted)",
                       secret.error().message(), fallback_dir)] { log(line); };
  }
  return std::make_unique<FileStore>(fallback_dir, std::move(notice));
}

base::Result<std::optional<std::string>> MemoryItemStore::Read(const std::string& key) {
  auto it = items.find(key);
  if (it == items.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

base::Error MemoryItemStore::Write(const std::string& key, std::string_view data) {
  if (fail_writes) return fail_writes;
  items[key] = std::string(data);
  ++writes;
  return base::Error();
}

}  // namespace velbrook::keystore
