// NativeProvenance: which verified build the running program is. The build places
// "velbrook-native-provenance.json" in the bundle's Resources folder, listing per
// executable name the image UUIDs it vouches for; a record exists only when this
// executable's own image UUID is listed under its name. Nothing here fails towards the
// caller or logs: a failed capture is simply no record. Safe on any thread; Startup is
// captured once, by its first caller, while concurrent first callers wait.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace mesh {

inline constexpr const char* kProvenanceResource = "velbrook-native-provenance.json";

class NativeProvenance {
 public:
  // The record of this process, captured on first use and kept for its life.
  static const std::optional<base::Json>& Startup();
  // A fresh record.
  static std::optional<base::Json> Capture();
  // The main executable's GNU build-id (linked as 16 bytes, --build-id=md5) as
  // upper-case 8-4-4-4-12 text; none without a note of that size.
  static std::optional<std::string> LoadedImageUUID();
  // Writes Startup to ~/.velbrook/dev-runtime/native-<component>-<pid>.json; nothing
  // when running as root or without a record. Errors are ignored.
  static void Publish();
  // The record as compact JSON, or "{}" without one.
  static std::string StartupJSON();
};

}  // namespace mesh
