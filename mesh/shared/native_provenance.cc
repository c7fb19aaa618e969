#include "mesh/shared/native_provenance.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/proc.h"
#include "mesh/shared/elf_note.h"
#include "mesh/shared/uuid.h"

namespace mesh {

namespace {

using base::Json;

std::optional<std::string> ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// The start of this process in seconds since 1970: its start in clock ticks after boot
// plus the boot time, so to the 10 ms of a tick.
std::optional<double> ProcessStart() {
  auto ticks = base::ProcessStartTicks(::getpid());
  long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || hz <= 0) return std::nullopt;
  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line)) {
    if (!line.starts_with("btime ")) continue;
    long long boot = std::strtoll(line.c_str() + 6, nullptr, 10);
    if (boot <= 0) return std::nullopt;
    return static_cast<double>(boot) + static_cast<double>(*ticks) / static_cast<double>(hz);
  }
  return std::nullopt;
}

bool ListsOnlyTexts(const Json& uuids) {
  for (const auto& [name, list] : uuids.items()) {
    if (!list.is_array()) return false;
    for (const Json& u : list) {
      if (!u.is_string()) return false;
    }
  }
  return true;
}

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

}  // namespace

std::optional<std::string> NativeProvenance::LoadedImageUUID() {
  auto id = MainImageNote(kGnuNoteName, kGnuBuildIdNote);
  if (!id || id->size() != 16) return std::nullopt;
  return UUIDText(*id);
}

std::optional<Json> NativeProvenance::Capture() {
  auto exe = ExecutablePath();
  if (!exe) return std::nullopt;
  auto uuid = LoadedImageUUID();
  if (!uuid) return std::nullopt;
  std::filesystem::path exe_path(*exe);
  std::string resource =
      (exe_path.parent_path().parent_path() / "Resources" / kProvenanceResource).string();
  auto text = base::ReadFile(resource);
  if (!text.ok()) return std::nullopt;
  auto build = base::ParseJson(*text);
  if (!build.ok() || !build->is_object()) return std::nullopt;
  auto start = ProcessStart();
  if (!start) return std::nullopt;
  std::string component = exe_path.filename().string();

  const Json& doc = *build;
  auto schema = doc.find("schema_version");
  if (schema == doc.end() || !schema->is_number_integer() || *schema != 1) return std::nullopt;
  auto verified = doc.find("verified");
  if (verified == doc.end() || !verified->is_boolean() || !verified->get<bool>()) {
    return std::nullopt;
  }
  auto uuids = doc.find("image_uuids");
  if (uuids == doc.end() || !uuids->is_object() || !ListsOnlyTexts(*uuids)) return std::nullopt;
  auto own = uuids->find(component);
  if (own == uuids->end() || std::find(own->begin(), own->end(), Json(*uuid)) == own->end()) {
    return std::nullopt;
  }
  return Json{{"schema_version", 1},     {"component", component}, {"pid", ::getpid()},
              {"process_start", *start}, {"image_uuid", *uuid},    {"build", doc}};
}

const std::optional<Json>& NativeProvenance::Startup() {
  // A function-local static: one capture, concurrent first callers wait for it.
  static const std::optional<Json> startup = Capture();
  return startup;
}

std::string NativeProvenance::StartupJSON() {
  const auto& record = Startup();
  if (!record) return "{}";
  try {
    return base::WriteJson(*record);
  } catch (const std::exception&) {
    return "{}";
  }
}

void NativeProvenance::Publish() {
  if (::getuid() == 0) return;
  const auto& record = Startup();
  if (!record || record->empty()) return;
  auto component = record->find("component");
  if (component == record->end() || !component->is_string()) return;
  std::string home = HomeFolder();
  if (home.empty()) return;
  std::filesystem::path dir = std::filesystem::path(home) / ".velbrook" / "dev-runtime";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) return;
  std::string name =
      "native-" + component->get<std::string>() + "-" + std::to_string(::getpid()) + ".json";
  [[maybe_unused]] base::Error e = base::ReplaceFile((dir / name).string(), StartupJSON(), 0644);
}

}  // namespace mesh
