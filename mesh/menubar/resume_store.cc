#include "mesh/menubar/resume_store.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/fs.h"
#include "base/json.h"

namespace mesh::menubar {

base::Error VelbrookResumeStore::Save(const ResumeState& state) const {
  std::string folder = std::filesystem::path(url_).parent_path().string();
  if (base::Error e = base::MakeDirs(folder)) return e;
  return base::ReplaceFile(
      url_, state.reconnectVPN ? R"({"reconnectVPN":true})" : R"({"reconnectVPN":false})", 0644);
}

base::Error VelbrookResumeStore::Clear() const {
  if (::unlink(url_.c_str()) != 0) {
    return base::Errorf("remove {}: {}", url_, std::strerror(errno));
  }
  return {};
}

base::Result<std::optional<ResumeState>> VelbrookResumeStore::Read() const {
  std::error_code ec;
  if (!std::filesystem::exists(url_, ec) && !ec) return std::optional<ResumeState>();
  VB_ASSIGN_OR_RETURN(std::string text, base::ReadFile(url_));
  auto doc = base::ParseJson(text);
  if (!doc.ok() || !doc->is_object() || !doc->contains("reconnectVPN") ||
      !(*doc)["reconnectVPN"].is_boolean()) {
    return base::Errorf("The resume file {} has no \"reconnectVPN\" true or false.", url_);
  }
  return std::optional<ResumeState>(ResumeState{(*doc)["reconnectVPN"].get<bool>()});
}

}  // namespace mesh::menubar
