// Path classes: which paths the sync engine synchronises as files, replicates as SQLite
// databases, or leaves out.
//
// Pure functions of a relative path and a few facts about it; the name sets are
// constants. Safe to call from any thread; a call allocates nothing.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

namespace velbrook::classify {

inline constexpr std::string_view kSource = "source";
inline constexpr std::string_view kLarge = "large";
inline constexpr std::string_view kSQLite = "sqlite";
inline constexpr std::string_view kSecretExcluded = "secret-excluded";
inline constexpr std::string_view kGitDir = "gitdir";
inline constexpr std::string_view kOSNoise = "os-noise";
inline constexpr std::string_view kDeps = "deps";
inline constexpr std::string_view kLocalOnly = "local-only";
inline constexpr std::string_view kBuild = "build";
inline constexpr std::string_view kProductState = "product-state";

// Files at or above this size are "large".
inline constexpr int64_t kLargeSize = 4 << 20;
// Files below this size are sniffed only when their name looks like a database.
inline constexpr int64_t kSniffMinSize = 512;

// A borrowed, non-owning reference to the optional content test ("does the file begin
// with the SQLite header?"). Empty when the caller has no file to read. The referenced
// callable must outlive the call it is passed to.
class Sniff {
 public:
  Sniff() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Sniff>>>
  Sniff(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o) -> bool { return (*static_cast<std::remove_reference_t<F>*>(o))(); }) {}

  explicit operator bool() const { return call_ != nullptr; }
  bool operator()() const { return call_(obj_); }

 private:
  void* obj_ = nullptr;
  bool (*call_)(void*) = nullptr;
};

// The class of rel ("" or "." is the root). size is 0 when unknown; sniff may be empty.
std::string_view ClassifyIn(std::string_view rel, bool isDir, int64_t size, Sniff sniff,
                            bool rootIsHome);

// True when a directory at rel is of an excluded class.
bool SkipDirIn(std::string_view rel, bool rootIsHome);

// SkipDirIn(rel, false); handed to the writer's temporary-file cleaner.
bool SkipDir(std::string_view rel);

}  // namespace velbrook::classify
