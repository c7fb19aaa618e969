// The coding-agent hook installer: six hook scripts and a shell snippet that run
// velbrook-sync barrier and nudge, and the merge of matching entries into Claude Code
// settings files. Plain functions; called from velbrook-sync's main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velbrook::hooks {

inline constexpr const char* kSnippetName = "velbrook-sync.sh";

// Writes the scripts into velbrook_dir/hooks (created 0755) and merges our entries into
// each settings file in order; stops at the first failure, keeping what was done.
base::Error Install(const std::string& velbrook_dir, const std::string& client_path,
                    const std::vector<std::string>& settings_files);

// The "hooks" member that runs the scripts of hooks_dir, in Claude Code's format.
nlohmann::json ClaudeHooksConfig(const std::string& hooks_dir);

// Merges ours into the settings file: hook objects whose command lies under hooks_dir
// are replaced, everything else of the file stays. The file is replaced atomically
// with its permission bits kept; a symbolic link keeps pointing at the updated file.
base::Error mergeSettings(const std::string& file, const nlohmann::json& ours,
                          const std::string& hooks_dir);

// The file name and content of every script, the snippet last.
std::vector<std::pair<std::string, std::string>> Scripts(std::string_view client_path);

// path inside single quotes for sh; invalid UTF-8 becomes U+FFFD.
std::string ShellQuote(std::string_view path);

}  // namespace velbrook::hooks
