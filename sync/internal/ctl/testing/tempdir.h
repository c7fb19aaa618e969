// A temporary directory for one test, removed with everything in it on destruction.
// Short path under /tmp so that unix socket paths inside it stay short.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace velbrook::ctl::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/vlct-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace velbrook::ctl::testing
