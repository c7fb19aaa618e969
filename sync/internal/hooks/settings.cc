#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/json.h"
#include "sync/internal/hooks/files.h"
#include "sync/internal/hooks/hooks.h"

namespace velbrook::hooks {
namespace {

using nlohmann::json;

bool IsOurHook(const json& hook, const std::string& prefix) {
  if (!hook.is_object()) return false;
  auto cmd = hook.find("command");
  return cmd != hook.end() && cmd->is_string() &&
         cmd->get_ref<const std::string&>().compare(0, prefix.size(), prefix) == 0;
}

// The event's groups without our hooks: a group keeps the user's hooks and goes only
// when nothing but ours was in it.
json WithoutOurs(const json& groups, const std::string& prefix) {
  json out = json::array();
  if (!groups.is_array()) return out;
  for (const json& g : groups) {
    auto hooks = g.is_object() ? g.find("hooks") : g.end();
    if (!g.is_object() || hooks == g.end() || !hooks->is_array()) {
      out.push_back(g);
      continue;
    }
    json kept = json::array();
    for (const json& h : *hooks) {
      if (!IsOurHook(h, prefix)) kept.push_back(h);
    }
    if (kept.size() == hooks->size()) {
      out.push_back(g);
    } else if (!kept.empty()) {
      json copy = g;
      copy["hooks"] = std::move(kept);
      out.push_back(std::move(copy));
    }
  }
  return out;
}

// The file a write must replace: the final target when path is a symbolic link.
std::string WriteTarget(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  auto target = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : target.string();
}

// Keeps the mode of a file that is already there.
base::Error ReplaceSettings(const std::string& path, const std::string& content) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  VB_RETURN_IF_ERROR(MkdirAll(dir, 0755));
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return base::ReplaceFile(path, content, mode);
}

}  // namespace

base::Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Error();
    return base::Errorf("mkdir {}: not a directory", dir);
  }
  std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) VB_RETURN_IF_ERROR(MkdirAll(parent, mode));
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return base::ErrnoError(fmt::format("mkdir {}", dir), errno);
  }
  return base::Error();
}

base::Error mergeSettings(const std::string& file, const json& ours, const std::string& hooks_dir) {
  std::string target = WriteTarget(file);
  json doc = json::object();
  if (std::ifstream in(target, std::ios::binary); in) {
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (!text.empty()) {
      try {
        doc = json::parse(text);
      } catch (const std::exception& e) {
        return base::json_internal::DecodeError(e);
      }
      if (!doc.is_object()) {
        return base::Errorf("json: the top level is {}, not an object", doc.type_name());
      }
    }
  }
  json hooks = doc.contains("hooks") && doc["hooks"].is_object() ? doc["hooks"] : json::object();
  const std::string prefix = hooks_dir + "/";
  for (const auto& [event, groups] : ours.items()) {
    json list = hooks.contains(event) ? WithoutOurs(hooks[event], prefix) : json::array();
    for (const json& g : groups) list.push_back(g);
    hooks[event] = std::move(list);
  }
  doc["hooks"] = std::move(hooks);
  return ReplaceSettings(target, base::WriteJson(doc, 2) + "\n");
}

}  // namespace velbrook::hooks
