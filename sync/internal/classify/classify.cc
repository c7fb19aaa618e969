#include "sync/internal/classify/classify.h"

#include <algorithm>
#include <array>

namespace velbrook::classify {
namespace {

using std::string_view;

// A constant set of names, sorted once at start; lookups allocate nothing.
template <size_t N>
class NameSet {
 public:
  explicit NameSet(std::array<string_view, N> names) : names_(names) {
    std::sort(names_.begin(), names_.end());
  }
  bool contains(string_view s) const { return std::binary_search(names_.begin(), names_.end(), s); }

 private:
  std::array<string_view, N> names_;
};

template <typename... T>
auto Names(T... names) {
  return NameSet<sizeof...(T)>(std::array<string_view, sizeof...(T)>{names...});
}

const auto depsNames = Names("node_modules", ".venv", "venv", ".tox", "Pods", ".gradle",
                             ".pnpm-store", "bower_components", ".yarn");

const auto buildNames = Names("dist", "build", "out", ".next", "__pycache__", "DerivedData",
                              ".turbo", "coverage", ".pytest_cache", ".mypy_cache", ".ruff_cache",
                              ".parcel-cache", ".cache", "target", ".dart_tool", ".svelte-kit");

const auto localOnlyNames = Names(
    "trash", "Trash", "museum", "Museum", ".jj", ".hg", ".terraform", "xcuserdata", ".build",
    "Build", "Builds", "release", ".nuxt", ".expo", ".vite", ".derivedData", "companion-build",
    ".terraform-production", ".nox", ".hypothesis", "htmlcov", ".nyc_output", ".vscode-test",
    ".vscode-test-web", ".playwright", "playwright-report", "test-results", ".wwebjs_auth",
    ".wwebjs_cache", "Temp", "Obj", "pg_wal", "pg_xact", "pg_multixact", "pg_subtrans", "pg_notify",
    "pg_replslot", "pg_serial", "pg_snapshots", "pg_stat", "pg_stat_tmp", "pg_tblspc",
    "pg_twophase", "pg_logical", "pg_commit_ts", "pg_dynshmem");

const auto libraryCacheNames =
    Names("PackageCache", "ShaderCache", "Bee", "Artifacts", "BurstCache", "ScriptAssemblies",
          "BuildPlayerData", "Il2cppBuildCache", "PlayerDataCache");

const auto osNoiseNames =
    Names(".DS_Store", "Thumbs.db", ".Spotlight-V100", ".Trashes", "desktop.ini", ".stfolder",
          ".stignore", ".stglobalignore", ".stversions");

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// s ends with suffix, which is lower-case, comparing s in ASCII lower case.
bool EndsWithFolded(string_view s, string_view suffix) {
  if (s.size() < suffix.size()) return false;
  string_view tail = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < tail.size(); i++) {
    if (LowerASCII(tail[i]) != suffix[i]) return false;
  }
  return true;
}

bool EqualsFolded(string_view s, string_view lower) {
  return s.size() == lower.size() && EndsWithFolded(s, lower);
}

// The segments of a "/"-separated path, walked without copying, with the neighbours
// that localOnlyAt looks at.
struct Segments {
  string_view prev2, prev, cur, next;
  bool hasNext = false;
  size_t i = 0;
};

bool localOnlyAt(const Segments& s) {
  string_view si = s.cur;
  if (si.starts_with(".derived-data-log-")) return true;
  if (si.ends_with(".egg-info")) return true;
  if (si == "Library" && s.hasNext && libraryCacheNames.contains(s.next)) return true;
  if ((si == "base" || si == "global") && s.i >= 2 && s.prev == "db" && s.prev2 == "data") {
    return true;
  }
  if (si == "logs" && s.i >= 1 && s.prev == ".local") return true;
  if (si == "launchd" && s.i >= 1 && s.prev == "logs") return true;
  return false;
}

bool isKeyFile(string_view name) {
  if (name.starts_with("id_rsa") || name.starts_with("id_ed25519") ||
      name.starts_with("id_ecdsa")) {
    return true;
  }
  size_t dot = name.rfind('.');
  if (dot == string_view::npos) return false;
  string_view ext = name.substr(dot);
  return EqualsFolded(ext, ".key") || EqualsFolded(ext, ".pem") || EqualsFolded(ext, ".p12") ||
         EqualsFolded(ext, ".pfx");
}

bool looksLikeDB(string_view name) {
  return EndsWithFolded(name, ".db") || EndsWithFolded(name, ".sqlite") ||
         EndsWithFolded(name, ".sqlite3");
}

// The first segment of rest and what follows its "/" (hasMore false at the end).
string_view Split(string_view rest, string_view* after, bool* hasMore) {
  size_t slash = rest.find('/');
  if (slash == string_view::npos) {
    *after = {};
    *hasMore = false;
    return rest;
  }
  *after = rest.substr(slash + 1);
  *hasMore = true;
  return rest.substr(0, slash);
}

}  // namespace

std::string_view ClassifyIn(std::string_view rel, bool isDir, int64_t size, Sniff sniff,
                            bool rootIsHome) {
  if (rel.empty() || rel == ".") return kSource;

  string_view name = rel.substr(rel.rfind('/') + 1);  // npos + 1 == 0

  // Credentials count only as the first segment.
  {
    string_view after;
    bool more;
    string_view s0 = Split(rel, &after, &more);
    if (s0 == ".ssh" || s0 == ".gnupg" || s0 == ".aws" || s0 == ".kube") return kSecretExcluded;
    if (more && s0 == ".config") {
      string_view rest;
      if (Split(after, &rest, &more) == "gcloud") return kSecretExcluded;
    }
  }
  if (!isDir && isKeyFile(name)) return kSecretExcluded;

  Segments seg;
  string_view rest;
  seg.cur = Split(rel, &rest, &seg.hasNext);
  string_view restAfterNext;
  bool moreAfterNext = false;
  if (seg.hasNext) seg.next = Split(rest, &restAfterNext, &moreAfterNext);
  for (;;) {
    string_view si = seg.cur;
    bool last = !seg.hasNext;
    if (si == ".git") return kGitDir;
    if (!last && osNoiseNames.contains(si)) return kOSNoise;
    if (last && !isDir) break;  // a file's name never meets the directory rules
    if (depsNames.contains(si) || si.starts_with("venv-") || si.starts_with(".venv-")) {
      return kDeps;
    }
    if (localOnlyNames.contains(si) || localOnlyAt(seg)) return kLocalOnly;
    if (buildNames.contains(si)) return kBuild;
    if (si == ".velbrook") return kProductState;
    if (rootIsHome && seg.i == 0 && (si == ".claude" || si == ".codex")) return kProductState;
    if (last) break;

    seg.prev2 = seg.prev;
    seg.prev = seg.cur;
    seg.cur = seg.next;
    seg.i++;
    seg.hasNext = moreAfterNext;
    if (seg.hasNext) {
      rest = restAfterNext;
      seg.next = Split(rest, &restAfterNext, &moreAfterNext);
    } else {
      seg.next = {};
    }
  }

  if (osNoiseNames.contains(name) || name.starts_with("._") || name.ends_with(".xcuserstate")) {
    return kOSNoise;
  }
  if (name == ".coverage" || name.starts_with(".coverage.")) return kBuild;
  if (isDir) return kSource;
  if (sniff && (looksLikeDB(name) || size >= kSniffMinSize) && sniff()) return kSQLite;
  if (name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal")) {
    return kSQLite;
  }
  if (size >= kLargeSize) return kLarge;
  return kSource;
}

bool SkipDirIn(std::string_view rel, bool rootIsHome) {
  std::string_view cls = ClassifyIn(rel, true, 0, Sniff(), rootIsHome);
  return cls == kDeps || cls == kBuild || cls == kGitDir || cls == kOSNoise || cls == kLocalOnly ||
         cls == kProductState || cls == kSecretExcluded;
}

bool SkipDir(std::string_view rel) { return SkipDirIn(rel, false); }

}  // namespace velbrook::classify
