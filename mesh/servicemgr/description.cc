#include "mesh/servicemgr/description.h"

#include <plist/plist.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>

#include "base/fs.h"
#include "mesh/shared/xpc/identity.h"

namespace mesh::servicemgr {

namespace {

constexpr size_t kMaxDescription = 1u << 20;

struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using Plist = std::unique_ptr<void, PlistFree>;

std::optional<std::string> StringItem(plist_t dict, const char* key) {
  plist_t item = plist_dict_get_item(dict, key);
  if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  uint64_t len = 0;
  const char* text = plist_get_string_ptr(item, &len);
  if (text == nullptr) return std::nullopt;
  return std::string(text, len);
}

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::optional<std::string> RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

}  // namespace

base::Result<std::string> BundleOfExecutable(const std::string& exe) {
  std::string macos = Parent(exe);
  std::string contents = Parent(macos);
  std::string bundle = Parent(contents);
  if (exe.empty() || exe[0] != '/' || Base(macos) != "MacOS" || Base(contents) != "Contents" ||
      bundle.empty() || bundle == "/") {
    return base::Errorf("{}: not in a bundle's Contents/MacOS", exe);
  }
  return bundle;
}

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

DescriptionResult ReadDescription(const std::string& bundle, const std::string& plist_name) {
  DescriptionResult r;
  if (!ValidName(plist_name)) {
    r.error = MakeError(kJobPlistNotFound, "not a property-list name: " + plist_name);
    return r;
  }
  Description d;
  d.bundle = bundle;
  d.path = bundle + "/Contents/Library/LaunchDaemons/" + plist_name;
  auto text = base::ReadFile(d.path);
  if (!text.ok()) {
    r.error = MakeError(kJobPlistNotFound, text.error().message());
    return r;
  }
  auto invalid = [&](std::string_view why) {
    r.error = MakeError(kInvalidPlist, d.path + ": " + std::string(why));
    return r;
  };
  if (text->size() > kMaxDescription) return invalid("too large");
  plist_t root = nullptr;
  plist_from_memory(text->data(), static_cast<uint32_t>(text->size()), &root);
  Plist owner(root);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
    return invalid("not a property list with a dictionary");
  }
  auto label = StringItem(root, "Label");
  auto program = StringItem(root, "BundleProgram");
  if (!label || !ValidName(*label)) return invalid("no valid Label");
  if (!program || program->empty() || (*program)[0] == '/') {
    return invalid("no BundleProgram relative to the bundle");
  }
  plist_t services = plist_dict_get_item(root, "MachServices");
  if (services == nullptr || plist_get_node_type(services) != PLIST_DICT ||
      plist_dict_get_size(services) == 0) {
    return invalid("no MachServices");
  }
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(services, &it);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(services, it, &key, &value);
    if (key == nullptr) break;
    std::string name(key);
    ::free(key);
    if (!ValidName(name)) {
      ::free(it);
      return invalid("not a service name: " + name);
    }
    d.mach_services.push_back(std::move(name));
  }
  ::free(it);
  std::sort(d.mach_services.begin(), d.mach_services.end());
  d.label = std::move(*label);
  d.program = base::JoinPath(bundle, *program);
  r.description = std::move(d);
  return r;
}

std::optional<ServiceError> CheckRegistrable(const Description& d) {
  for (const std::string& path : {d.bundle, d.path, d.program}) {
    if (base::Error e = xpc::CheckTrustedPath(path)) {
      return MakeError(kInvalidSignature, e.message());
    }
  }
  auto bundle = RealPath(d.bundle);
  auto program = RealPath(d.program);
  if (!bundle || !program || !program->starts_with(*bundle + "/")) {
    return MakeError(kToolNotValid, d.program + ": not inside the bundle " + d.bundle);
  }
  // The real file too, wherever a link inside the bundle leads.
  if (base::Error e = xpc::CheckTrustedPath(*program)) {
    return MakeError(kInvalidSignature, e.message());
  }
  return std::nullopt;
}

}  // namespace mesh::servicemgr
