// VelbrookResumeStore: the file a complete quit leaves behind, telling the next start
// whether to rejoin the mesh: {"reconnectVPN":true|false}, compact. Owned by the app
// model on the main thread.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace mesh::menubar {

inline constexpr const char* kResumeFileName = "resume-after-quit.json";

struct ResumeState {
  bool reconnectVPN = false;
  bool operator==(const ResumeState&) const = default;
};

class VelbrookResumeStore {
 public:
  explicit VelbrookResumeStore(std::string url) : url_(std::move(url)) {}
  const std::string& url() const { return url_; }

  // Makes the missing folders, then replaces the file as a whole.
  base::Error Save(const ResumeState& state) const;
  // Deletes the file; a missing file is an error.
  base::Error Clear() const;
  // None without a file; a read error, or a document without a boolean "reconnectVPN",
  // is an error.
  base::Result<std::optional<ResumeState>> Read() const;

 private:
  std::string url_;
};

}  // namespace mesh::menubar
