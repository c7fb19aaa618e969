// Writer: the one way the sync daemon changes files inside a synchronised root.
//
// Files are replaced atomically: content goes to a temporary file beside the target,
// is flushed, gets its mode and time and is renamed over the target, so a reader never
// sees half a file. Paths are root-relative and resolved without following symbolic
// links (see Resolver). One Writer per root, called from that root's actor; it holds
// no state besides the root, so calls never need a lock.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "sync/internal/apply/resolve.h"

namespace velbrook::apply {

// Name prefix of every temporary file the writer makes.
inline constexpr std::string_view kTempPrefix = ".velbrook-sync.tmp.";

// Rename found its destination taken and was not asked to replace it.
extern const base::Error kDestinationExists;

// Whether Rename may replace what stands at its destination.
enum class Replace { kNever, kChecked };

// A temporary file in a root directory. Removed when destroyed unless it has been
// released, e.g. after it was renamed into place; a staged file that WriteFileFrom
// has moved is simply gone by then.
class TempFile {
 public:
  TempFile(std::shared_ptr<const Fd> dir, std::string name, std::string path, Fd file,
           std::string target = {});
  TempFile(TempFile&&) noexcept = default;
  TempFile& operator=(TempFile&&) noexcept = delete;
  ~TempFile();

  int fd() const { return file_.get(); }
  // Absolute path, for WriteFileFrom and hashing.
  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }
  // The name in the same folder that the file is made for (Writer::Place).
  const std::string& target() const { return target_; }
  // The folder holding the file.
  int dirFd() const { return dir_->get(); }
  // Closes the descriptor, reporting a failed close.
  base::Error Close();
  // Keeps the file on disk when destroyed.
  void Release() { released_ = true; }

 private:
  std::shared_ptr<const Fd> dir_;
  std::string name_;
  std::string path_;
  Fd file_;
  std::string target_;
  bool released_ = false;
};

// The directory-skip test of CleanTemps, given a root-relative directory path.
using SkipFunc = std::function<bool(const std::string& rel)>;

class Writer {
 public:
  explicit Writer(std::string root) : resolver_(std::move(root)) {}

  const std::string& Root() const { return resolver_.root(); }
  const Resolver& resolver() const { return resolver_; }

  // Replaces rel with content (mode 0755 or 0644, mtime applied when positive) and
  // returns the final modification time in Unix nanoseconds.
  base::Result<int64_t> WriteFile(std::string_view rel, std::string_view content, bool executable,
                                  int64_t mtime_ns);
  // WriteFile in two steps, for callers that flush many files together: StageFile
  // writes content to a temporary file beside rel with its mode and time, and leaves it
  // open and not yet flushed; Place closes it and renames it over rel (the caller has
  // flushed it by then) and returns the final modification time, and the placed file's
  // status in placed when given. On failure the temporary file goes with tmp. A group of
  // writes staged together may share the folders they open (folders, of this root).
  base::Result<TempFile> StageFile(std::string_view rel, std::string_view content, bool executable,
                                   int64_t mtime_ns, Folders* folders = nullptr);
  base::Result<int64_t> Place(std::string_view rel, TempFile& tmp, struct stat* placed = nullptr);
  // Moves a staged file (from StageTemp, written and closed) over rel. On failure the
  // staged file stays where it is.
  base::Result<int64_t> WriteFileFrom(std::string_view rel, const std::string& staged,
                                      bool executable, int64_t mtime_ns);
  // An open temporary file beside rel, its parents created.
  base::Result<TempFile> StageTemp(std::string_view rel);
  // Makes rel a directory (0755), replacing a file or link there. "." is a no-op.
  base::Error Mkdir(std::string_view rel);
  // Makes rel a symbolic link to target, replacing what is there.
  base::Error Symlink(std::string_view rel, std::string_view target);
  // Removes rel and everything below it, never following links. A missing path is
  // no error.
  base::Error Remove(std::string_view rel);
  // Moves from to to. A missing source gives kNotExist. An existing destination gives
  // kDestinationExists unless replace is kChecked, which a caller passes only after it
  // has made sure that nothing there is lost by the move.
  base::Error Rename(std::string_view from, std::string_view to, Replace replace = Replace::kNever);
  // Sets mode 0755 or 0644; a symbolic link is left alone. Failures are ignored.
  void Chmod(std::string_view rel, bool executable);
  // Deletes temporary files left by an earlier run, not descending into directories
  // that skip rejects; returns how many were removed.
  int CleanTemps(const SkipFunc& skip = nullptr);

 private:
  Resolver resolver_;
};

}  // namespace velbrook::apply
