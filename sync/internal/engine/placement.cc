// Placement: which remote files keep their content here, stubs, hydration, eviction
// and the last-used times.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>

#include "base/process.h"
#include "sync/internal/classify/classify.h"
#include "sync/internal/engine/batch.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/errors.h"
#include "sync/internal/engine/paths.h"
#include "sync/internal/engine/root.h"

namespace velbrook::engine {

namespace {

constexpr std::array<std::string_view, 14> kBundleExtensions = {
    ".app",           ".bundle",       ".framework", ".xcodeproj", ".xcworkspace",
    ".photoslibrary", ".musiclibrary", ".logicx",    ".sketch",    ".key",
    ".pages",         ".numbers",      ".scptd",     ".playground"};

constexpr std::array<std::string_view, 5> kProjectMarkers = {"package.json", "pyproject.toml",
                                                             "Cargo.toml", "go.mod", "Makefile"};

constexpr int64_t kHourNS = 3600'000'000'000;
constexpr int64_t kMinuteNS = 60'000'000'000;
constexpr int64_t kSecondNS = 1'000'000'000;

bool isBundle(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view b : kBundleExtensions) {
    if (ext == b) return true;
  }
  return false;
}

// Whether rel lies in the repository at repo ("." for the root itself).
bool inRepo(std::string_view repo, std::string_view rel) {
  if (repo == "." || repo == rel) return true;
  return rel.size() > repo.size() && rel.starts_with(repo) && rel[repo.size()] == '/';
}

bool existsAt(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string usedKey(std::string_view root, std::string_view path) {
  return fmt::format("used:{}:{}", root, path);
}

bool placedPresent(const index::Entry& en) {
  return en.Placement.empty() || en.Placement == index::kPlacementPresent;
}

}  // namespace

int64_t freeBytes(const std::string& path) {
  struct statvfs vs;
  if (::statvfs(path.c_str(), &vs) != 0) return -1;
  return static_cast<int64_t>(vs.f_bavail) * static_cast<int64_t>(vs.f_frsize);
}

std::string unitOf(std::string_view path) {
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) break;  // the last component is never a unit
    if (isBundle(path.substr(start, slash - start))) return std::string(path.substr(0, slash));
    start = slash + 1;
  }
  return std::string(path);
}

std::string formatUsedTime(int64_t ns) {
  if (ns < 0) ns = 0;
  int64_t h = ns / kHourNS;
  int64_t m = ns % kHourNS / kMinuteNS;
  int64_t s = ns % kMinuteNS / kSecondNS;
  int64_t frac = ns % kSecondNS;
  std::string out = fmt::format("{}h{}m{}", h, m, s);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  out += "s";
  return out;
}

int64_t parseUsedTime(std::string_view text) {
  // Components in the order h, m, s, each at most once; only seconds carry a fraction.
  static constexpr std::string_view kUnits = "hms";
  static constexpr int64_t kScale[] = {kHourNS, kMinuteNS, kSecondNS};
  size_t next = 0;
  int64_t total = 0;
  bool any = false;
  while (!text.empty()) {
    int64_t whole = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), whole);
    if (ec != std::errc() || end == text.data() || whole < 0) return 0;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    int64_t frac = 0;
    bool hasFrac = false;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      int64_t scale = kSecondNS / 10;
      size_t n = 0;
      while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n]))) {
        if (n >= 9) return 0;
        frac += (text[n] - '0') * scale;
        scale /= 10;
        ++n;
      }
      if (n == 0) return 0;
      text.remove_prefix(n);
      hasFrac = true;
    }
    if (text.empty()) return 0;
    size_t unit = kUnits.find(text.front(), next);
    if (unit == std::string_view::npos || (hasFrac && unit != 2)) return 0;
    text.remove_prefix(1);
    if (whole > (INT64_MAX - total) / kScale[unit]) return 0;
    total += whole * kScale[unit] + frac;
    next = unit + 1;
    any = true;
  }
  return any ? total : 0;
}

int64_t Engine::wallNowNS() const {
  if (cfg_.WallNowNS) return cfg_.WallNowNS();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t Engine::freeBytesAt(const std::string& path) const {
  return cfg_.FreeBytes ? cfg_.FreeBytes(path) : freeBytes(path);
}

int64_t root::pendingFetchBytes() const {
  int64_t n = 0;
  for (const auto& [path, f] : pendingFetch_) n += std::max<int64_t>(f->ch.size(), 0);
  return n;
}

bool root::roomFor(int64_t free, int64_t size) const {
  // Fetches under way take their space only as their content arrives.
  return free < 0 || free - pendingFetchBytes() - size >= e_->cfg().Placement.LowWaterBytes;
}

wantAnswer root::fitsDisk(int64_t size, const std::string& reason) {
  // An open batch looks at the file system once: the content it has staged since is
  // counted here, whether or not its writes have reached the disk yet.
  int64_t free;
  if (batch_) {
    if (!batch_->freeBytes) batch_->freeBytes = e_->freeBytesAt(cfg_.Path);
    free = *batch_->freeBytes < 0 ? -1 : *batch_->freeBytes - batch_->bytes;
  } else {
    free = e_->freeBytesAt(cfg_.Path);
  }
  if (!roomFor(free, size)) {
    e_->log().Warn("low-water mark: not writing content",
                   {{"root", ID()}, {"free", free}, {"size", size}});
    return {false, "low-water"};
  }
  return {true, reason};
}

bool root::inKnownRepo(std::string_view rel) const {
  for (const std::string& repo : repos_) {
    if (inRepo(repo, rel)) return true;
  }
  return false;
}

bool root::gitTracked(const std::string& rel) {
  std::string full = abs(rel);
  size_t slash = full.find_last_of('/');
  if (slash == std::string::npos) return false;
  base::Command cmd;
  cmd.program = "git";
  // Literal pathspecs: a file named "*.psd" must not match every tracked .psd file.
  cmd.args = {"--literal-pathspecs", "ls-files", "--error-unmatch", "--", full.substr(slash + 1)};
  cmd.dir = slash == 0 ? "/" : full.substr(0, slash);
  cmd.env = {"GIT_OPTIONAL_LOCKS=0"};
  base::RunOptions opts;
  opts.output_limit = 4096;
  auto out = base::Run(base::Context::Background(), std::move(cmd), opts);
  return out.ok() && out->status.success();
}

wantAnswer root::wantContent(const wire::Change& ch) {
  const PlacementConfig& pc = e_->cfg().Placement;
  const std::string& path = ch.path();
  const int64_t size = ch.size();
  if (e_->cfg().Role == pc.Anchor) return fitsDisk(size, "anchor");

  // Git is asked at most once, and only inside a known repository.
  std::optional<bool> tracked;
  auto isTracked = [&] {
    if (!tracked) tracked = inKnownRepo(path) && gitTracked(path);
    return *tracked;
  };
  if (pinned(path) && !isTracked()) return {false, "pinned:" + pc.Anchor};
  if (size < pc.LazyThreshold) return fitsDisk(size, "zuri");
  if (isTracked()) return fitsDisk(size, "tracked");
  if (size < pc.PinnedThreshold) {
    auto cur = e_->db().GetEntry(ID(), path);
    if (cur.ok() && cur->has_value() && placedPresent(**cur)) {
      return fitsDisk(size, "lazy-refresh");
    }
    return {false, "lazy"};
  }
  return {false, "pinned:" + pc.Anchor};
}

void root::stub(const wire::Change& ch, const std::optional<index::Entry>& entry,
                const std::string& reason) {
  const std::string& path = ch.path();
  if (entry && placedPresent(*entry)) {
    preserveOld(entry);
    // A file left in place under a stub entry would be journaled by the next scan as
    // an edit of the new content, so a failed removal records nothing.
    if (base::Error err = writer_.Remove(path)) {
      e_->log().Warn("stub: remove failed", {{"root", ID()}, {"path", path}, {"err", err}});
      applyFailed_ = true;
      return;
    }
    (void)e_->db().DeleteReceipt(ID(), path);
  }
  index::Entry en;
  en.Root = ID();
  en.Path = path;
  en.Kind = index::Kind::kFile;
  en.Executable = ch.executable();
  en.Size = ch.size();
  en.MtimeNS = ch.mtime_ns();
  en.Hash = ch.hash();
  en.Ancestor = ch.hash();
  en.Placement = index::kPlacementStub;
  (void)e_->db().PutEntry(&en);
  e_->log().Info("stub recorded",
                 {{"root", ID()}, {"path", path}, {"size", ch.size()}, {"reason", reason}});
}

std::string root::unitOfOnDisk(const std::string& rel) const {
  std::string u = unitOf(rel);
  if (u != rel) return u;
  std::string dir = rel;
  for (;;) {
    size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos) break;  // the root itself is not looked at
    dir.resize(slash);
    std::string full = abs(dir);
    if (existsAt(JoinPath(full, ".git"))) return rel;
    for (std::string_view marker : kProjectMarkers) {
      if (existsAt(JoinPath(full, marker))) return dir;
    }
  }
  return rel;
}

int64_t root::hydrate(const std::shared_ptr<peer>& p, const std::string& rel) {
  std::string u = unitOfOnDisk(rel);
  std::vector<index::Entry> candidates;
  if (u == rel) {
    auto en = e_->db().GetEntry(ID(), rel);
    if (en.ok() && en->has_value()) candidates.push_back(std::move(**en));
  } else {
    auto under = e_->db().EntriesUnder(ID(), u + "/");
    if (under.ok()) candidates = std::move(*under);
  }
  int64_t count = 0;
  for (index::Entry& en : candidates) {
    if (en.Kind != index::Kind::kFile || en.Placement != index::kPlacementStub) continue;
    if (!fitsDisk(en.Size, "hydrate").want) continue;
    if (!fetchStub(p, std::move(en))) continue;
    ++count;
  }
  return count;
}

namespace {

// The change that brings a stub's content: the entry's own file.
wire::Change changeOfStub(const std::string& rootID, const index::Entry& en) {
  wire::Change ch;
  ch.set_root_id(rootID);
  ch.set_path(en.Path);
  ch.set_kind(static_cast<wire::Kind>(en.Kind));
  ch.set_executable(en.Executable);
  ch.set_size(en.Size);
  ch.set_mtime_ns(en.MtimeNS);
  ch.set_hash(en.Hash);
  return ch;
}

}  // namespace

bool root::fetchStub(const std::shared_ptr<peer>& p, index::Entry en) {
  const index::Entry before = en;
  en.Placement = index::kPlacementHydrating;
  (void)e_->db().PutEntry(&en);
  startFetch(p, changeOfStub(ID(), en), std::nullopt);
  auto f = fetchOrRevert(before, en);
  if (!f) return false;
  f->force = true;
  f->hydrate = true;
  return true;
}

void root::fetchHeld() {
  auto held = e_->db().HeldForSpace(ID());
  if (!held.ok() || held->empty()) return;
  // The held files are written on their own, after what the batches write.
  commitBatch();
  const std::vector<std::shared_ptr<peer>> peers = e_->peerList();
  int64_t started = 0;
  for (const index::Held& h : *held) {
    if (!roomFor(e_->freeBytesAt(cfg_.Path), h.Size)) continue;
    auto got = e_->db().GetEntry(ID(), h.Path);
    if (!got.ok() || !got->has_value()) continue;
    index::Entry en = std::move(**got);
    if (en.Placement != index::kPlacementStub || en.Hash != h.Hash) continue;
    // Content that came inline was kept in the version store when it was held back.
    base::Result<std::string> kept = base::Errorf("not kept");
    if (h.Size <= e_->cfg().InlineLimit) kept = e_->vstore().Get(h.Hash);
    if (!kept.ok() && peers.empty()) continue;
    ++started;
    if (kept.ok()) {
      applyFailed_ = false;
      writeFile(changeOfStub(ID(), en), std::move(*kept), en);
      applyFailed_ = false;
      continue;
    }
    std::shared_ptr<peer> from = peers.front();
    for (const auto& p : peers) {
      if (p->id() == h.Device) from = p;
    }
    fetchStub(from, std::move(en));
  }
  if (started > 0) {
    e_->log().Info("free space is back: writing held content",
                   {{"root", ID()},
                    {"files", started},
                    {"left", static_cast<int64_t>(held->size()) - started}});
  }
}

base::Result<int64_t> Engine::Hydrate(std::string_view rootID, const std::string& rel) {
  std::shared_ptr<root> r = rootByID(rootID);
  if (!r) return kUnknownRoot;
  std::vector<std::shared_ptr<peer>> peers = peerList();
  if (peers.empty()) return kOffline;
  std::optional<int64_t> n =
      r->mailbox().CallResult([r, p = peers.front(), rel] { return r->hydrate(p, rel); });
  return n.value_or(0);
}

std::vector<index::Entry> Engine::Stubs(std::string_view rootID) {
  std::vector<index::Entry> out;
  for (const auto& [id, r] : roots_) {
    if (!rootID.empty() && id != rootID) continue;
    (void)db_->ForEachEntry(base::Context::Background(), id, [&](const index::Entry& en) {
      if (en.Placement == index::kPlacementStub || en.Placement == index::kPlacementHydrating) {
        out.push_back(en);
      }
      return base::Error();
    });
  }
  return out;
}

bool root::evictable(const index::Entry& en, int64_t cutoff) {
  if (inKnownRepo(en.Path) && gitTracked(en.Path)) return false;
  auto parent = writer_.resolver().OpenParent(en.Path, false);
  if (!parent.ok()) return false;
  apply::Fd fd(::openat(parent->dir.get(), parent->name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int64_t mtime = mtimeNS(st);
  if (mtime > cutoff) return false;
  // Only the agreed content the peers hold may go: the file must still be what the
  // entry describes.
  if (st.st_size != en.Size || mtime != en.MtimeNS) return false;
  // A database may be held open; a stale -wal beside a later copy would corrupt it.
  auto sniff = [&] {
    char head[16];
    return ::pread(fd.get(), head, sizeof head, 0) == sizeof head &&
           std::memcmp(head, "SQLite format 3", sizeof head) == 0;
  };
  if (classOf(en.Path, false, en.Size, sniff) == classify::kSQLite) return false;
  return lastUsed(en.Path) <= cutoff;
}

bool root::evictFile(index::Entry en) {
  if (writer_.Remove(en.Path)) return false;
  (void)e_->db().DeleteReceipt(ID(), en.Path);
  en.Placement = index::kPlacementStub;
  (void)e_->db().PutEntry(&en);
  return true;
}

void root::evictPinned() {
  const PlacementConfig& pc = e_->cfg().Placement;
  if (e_->cfg().Role == pc.Anchor || cfg_.Pins.empty()) return;
  const int64_t cutoff = e_->wallNowNS() - std::chrono::nanoseconds(pc.PinGrace).count();
  // The walk holds the index's writer connection: collect first, write after it.
  std::vector<index::Entry> candidates;
  (void)e_->db().ForEachEntry(ctx_, ID(), [&](const index::Entry& en) {
    if (en.Kind == index::Kind::kFile && en.Placement == index::kPlacementPresent &&
        !en.Ancestor.empty() && en.Ancestor == en.Hash && pinned(en.Path)) {
      candidates.push_back(en);
    }
    return base::Error();
  });
  int64_t files = 0;
  int64_t bytes = 0;
  for (index::Entry& en : candidates) {
    if (!evictable(en, cutoff)) continue;
    int64_t size = en.Size;
    if (!evictFile(std::move(en))) continue;
    ++files;
    bytes += size;
  }
  if (files > 0) {
    e_->log().Info("evicted pinned content (held in full on the anchor)",
                   {{"root", ID()}, {"files", files}, {"bytes", bytes}});
  }
}

void root::evictLazy() {
  const PlacementConfig& pc = e_->cfg().Placement;
  if (e_->cfg().Role == pc.Anchor) return;
  const int64_t cutoff = e_->wallNowNS() - std::chrono::nanoseconds(pc.EvictAfter).count();
  std::vector<index::Entry> candidates;
  (void)e_->db().ForEachEntry(ctx_, ID(), [&](const index::Entry& en) {
    if (en.Kind == index::Kind::kFile && en.Placement == index::kPlacementPresent &&
        en.Size >= pc.LazyThreshold && !en.Hash.empty() && en.Hash == en.Ancestor) {
      candidates.push_back(en);
    }
    return base::Error();
  });
  for (index::Entry& en : candidates) {
    if (!evictable(en, cutoff)) continue;
    std::string path = en.Path;
    int64_t size = en.Size;
    if (!evictFile(std::move(en))) continue;
    e_->log().Info("evicted cold lazy content", {{"root", ID()}, {"path", path}, {"size", size}});
  }
}

int64_t root::lastUsed(const std::string& path) {
  std::optional<std::string> v = e_->db().GetMeta(usedKey(ID(), path));
  return v ? parseUsedTime(*v) : 0;
}

void root::touchUsed(const std::string& path) {
  (void)e_->db().SetMeta(usedKey(ID(), path), formatUsedTime(e_->wallNowNS()));
}

}  // namespace velbrook::engine
