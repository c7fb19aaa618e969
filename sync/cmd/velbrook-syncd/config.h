// The daemon's configuration file (TOML) and its translation into the engine's
// Config. Decoding is pure: it reads the file once at start-up on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "sync/internal/engine/config.h"

namespace velbrook::syncd {

struct FileRoot {
  std::string id;
  std::string path;
  std::vector<std::string> pins;
  std::vector<std::string> ignore;
};

struct FilePlacement {
  int64_t lazy_mb = 0;
  int64_t pinned_mb = 0;
  int64_t low_water_mb = 0;
  int64_t evict_days = 0;
  std::string anchor;
  int64_t pin_grace_minutes = 0;
};

struct FileJudgment {
  bool enabled = false;
  std::string endpoint;
  std::vector<std::string> token_command;
  std::string device_id;
};

// The file's keys, in the order of the record. An absent key is its type's empty
// value, except where absence must stay apart from an empty or false value.
struct FileConfig {
  std::string device_id;
  std::string sync_group;
  std::string role;
  std::string pair_secret;
  std::string state_dir;
  std::string listen_hot;
  std::string listen_bulk;
  std::string peer_hot;
  std::string peer_bulk;
  std::string socket;
  int64_t debounce_ms = 0;
  std::string log_level;
  std::vector<FileRoot> roots;
  FilePlacement placement;
  bool trace = false;
  int64_t memory_limit_mb = 0;
  FileJudgment judgment;
  std::optional<std::vector<std::string>> exec_allow;
  std::string git_apply;
  std::optional<std::vector<uint32_t>> forward_allow;
  std::optional<bool> has_display;
};

// Decodes TOML text; source names the file in error messages.
base::Result<FileConfig> DecodeConfig(std::string_view text, std::string_view source);
// Reads and decodes the file at path.
base::Result<FileConfig> ReadConfig(const std::string& path);

// The configuration path: the option, else $VELBROOK_SYNC_CONFIG, else the default
// below the home folder.
std::string ConfigPath(std::string_view flag, std::string_view env, std::string_view home);

// Fills state_dir and socket when empty.
void FillPaths(FileConfig& fc, std::string_view home);

// The settings of the judgment client; nothing unless the table enables it.
struct JudgeSettings {
  std::string Endpoint;
  std::vector<std::string> TokenCommand;
  std::string DeviceID;
  std::string CacheDir;
};
// default_host is the product web service's base address ("" when not built in).
std::optional<JudgeSettings> JudgeSettingsFor(const FileConfig& fc, std::string_view default_host);

// The engine's Config without Logger and Judge, which the daemon adds.
engine::Config BuildConfig(const FileConfig& fc, std::string_view home, bool allow_path_mismatch);

// The logger's minimum level: "debug" and "warn" exactly, info for anything else.
base::LogLevel LogLevelFor(const FileConfig& fc);

// The soft memory limit in bytes; nothing when the file turns it off.
std::optional<int64_t> MemoryLimitBytes(const FileConfig& fc);

// "~/x" below the home folder; a lone "~" and "~user" stay as they are.
std::string ExpandHome(std::string_view path, std::string_view home);

}  // namespace velbrook::syncd
