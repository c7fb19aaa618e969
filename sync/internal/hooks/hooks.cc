#include "sync/internal/hooks/hooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "sync/internal/hooks/files.h"

namespace velbrook::hooks {
namespace {

constexpr std::string_view kHeaderTail = R"SH([ -x "$VLS" ] || exit 0
input=$(cat 2>/dev/null) || input=""
json_field() {
  printf '%s\n' "$input" | sed -n "s/.*\"$1\"[[:space:]]*:[[:space:]]*\"\([^\"]*\)\".*/\1/p" | head -n 1
}

)SH";

constexpr std::string_view kPostEdit = R"SH(f=$(json_field file_path)
if [ -n "$f" ]; then
  "$VLS" nudge "$f" >/dev/null 2>&1
fi
exit 0
)SH";

constexpr std::string_view kPostBash =
    R"SH(# a command finished: flush anything the watcher saw in the last moments
"$VLS" nudge >/dev/null 2>&1
exit 0
)SH";

constexpr std::string_view kPreBash =
    R"SH(# the command must see the user's latest saves (bounded wait)
"$VLS" barrier --kind settle --timeout 300ms "${PWD:-.}" >/dev/null 2>&1
exit 0
)SH";

constexpr std::string_view kPreRead = R"SH(f=$(json_field file_path)
if [ -n "$f" ]; then
  "$VLS" barrier --kind path --timeout 300ms "$f" >/dev/null 2>&1
else
  "$VLS" barrier --kind settle --timeout 300ms "${PWD:-.}" >/dev/null 2>&1
fi
exit 0
)SH";

constexpr std::string_view kUserPrompt =
    R"SH("$VLS" barrier --kind settle --timeout 300ms "${PWD:-.}" >/dev/null 2>&1
exit 0
)SH";

constexpr std::string_view kStop =
    R"SH("$VLS" barrier --kind flush --timeout 1s "${PWD:-.}" >/dev/null 2>&1
exit 0
)SH";

constexpr std::string_view kSnippetTail = R"SH(__vlsync_pre() {
  if [ -x "$VELBROOK_SYNC_BIN" ]; then
    "$VELBROOK_SYNC_BIN" barrier --kind settle --timeout 300ms "$PWD" >/dev/null 2>&1
  fi
}
__vlsync_post() {
  if [ -x "$VELBROOK_SYNC_BIN" ]; then
    "$VELBROOK_SYNC_BIN" nudge >/dev/null 2>&1
  fi
}
if [ -n "$ZSH_VERSION" ]; then
  autoload -Uz add-zsh-hook 2>/dev/null
  add-zsh-hook preexec __vlsync_pre
  add-zsh-hook precmd __vlsync_post
elif [ -n "$BASH_VERSION" ]; then
  trap '__vlsync_pre' DEBUG
  if [ -n "$PROMPT_COMMAND" ]; then
    PROMPT_COMMAND="__vlsync_post;$PROMPT_COMMAND"
  else
    PROMPT_COMMAND="__vlsync_post"
  fi
fi
)SH";

// Script names with their body, in the order of the hook-entry object.
struct Hook {
  const char* file;
  std::string_view body;
};
constexpr Hook kHooks[] = {
    {"velbrook-sync-post-edit.sh", kPostEdit},     {"velbrook-sync-post-bash.sh", kPostBash},
    {"velbrook-sync-pre-bash.sh", kPreBash},       {"velbrook-sync-pre-read.sh", kPreRead},
    {"velbrook-sync-user-prompt.sh", kUserPrompt}, {"velbrook-sync-stop.sh", kStop},
};

std::string ValidUtf8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    char32_t r;
    size_t n = base::DecodeRune(s, &r);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

base::Error WriteInPlace(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return base::ErrnoError(fmt::format("open {}", path), errno);
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::ErrnoError(fmt::format("write {}", path), err);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return base::ErrnoError(fmt::format("close {}", path), errno);
  return base::Error();
}

nlohmann::json Group(const std::string& hooks_dir, const char* matcher, const char* file) {
  nlohmann::json g = nlohmann::json::object();
  if (matcher) g["matcher"] = matcher;
  g["hooks"] = nlohmann::json::array(
      {{{"type", "command"}, {"command", hooks_dir + "/" + file}, {"timeout", 5}}});
  return g;
}

}  // namespace

std::string ShellQuote(std::string_view path) {
  std::string out = "'";
  for (char c : ValidUtf8(path)) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::vector<std::pair<std::string, std::string>> Scripts(std::string_view client_path) {
  std::string quoted = ShellQuote(client_path);
  std::string header =
      "#!/bin/sh\n"
      "# Installed by Velbrook Sync. Exits 0 immediately when the daemon is not running.\n"
      "VLS=" +
      quoted + "\n" + std::string(kHeaderTail);
  std::vector<std::pair<std::string, std::string>> out;
  for (const Hook& h : kHooks) out.emplace_back(h.file, header + std::string(h.body));
  out.emplace_back(kSnippetName,
                   "# Velbrook Sync shell integration: barrier before each command, nudge after.\n"
                   "# Source from ~/.zshrc or ~/.bashrc. No-ops when the daemon is not running.\n"
                   "VELBROOK_SYNC_BIN=" +
                       quoted + "\n" + std::string(kSnippetTail));
  return out;
}

nlohmann::json ClaudeHooksConfig(const std::string& hooks_dir) {
  nlohmann::json h = nlohmann::json::object();
  // json::array, not a braced list: a list of one json is a copy of it for some
  // compilers and an array holding it for others.
  using nlohmann::json;
  h["PostToolUse"] =
      json::array({Group(hooks_dir, "Edit|MultiEdit|Write|NotebookEdit", kHooks[0].file),
                   Group(hooks_dir, "Bash", kHooks[1].file)});
  h["PreToolUse"] = json::array({Group(hooks_dir, "Bash", kHooks[2].file),
                                 Group(hooks_dir, "Read|Grep|Glob", kHooks[3].file)});
  h["UserPromptSubmit"] = json::array({Group(hooks_dir, nullptr, kHooks[4].file)});
  h["Stop"] = json::array({Group(hooks_dir, nullptr, kHooks[5].file)});
  return h;
}

base::Error Install(const std::string& velbrook_dir, const std::string& client_path,
                    const std::vector<std::string>& settings_files) {
  std::string hooks_dir = velbrook_dir + "/hooks";
  VB_RETURN_IF_ERROR(MkdirAll(hooks_dir, 0755));
  for (const auto& [name, content] : Scripts(client_path)) {
    VB_RETURN_IF_ERROR(WriteInPlace(hooks_dir + "/" + name, content));
  }
  nlohmann::json ours = ClaudeHooksConfig(hooks_dir);
  for (const std::string& file : settings_files) {
    if (base::Error e = mergeSettings(file, ours, hooks_dir)) return base::Wrap(e, file);
  }
  return base::Error();
}

}  // namespace velbrook::hooks
