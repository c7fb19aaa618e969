// Git state capture and journaling: state-file events, debounced background captures
// bounded by the engine's git slots, the synchronous capture before a delete, GIT
// records and the agreed state of acknowledged records.
#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/git.h"
#include "sync/internal/engine/paths.h"
#include "sync/internal/engine/root.h"

namespace velbrook::engine {

namespace {

std::string metaKey(std::string_view kind, const std::string& rootID, const std::string& rel) {
  return fmt::format("{}:{}:{}", kind, rootID, rel);
}

// Raw bytes of a hex id; an id that is not valid hex becomes empty bytes.
std::string rawID(std::string_view hex) {
  auto raw = base::HexDecode(hex);
  return raw.ok() ? *raw : std::string();
}

bool pathExists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// A capture of the refs, HEAD and operation of repo into st; staged tree excluded.
base::Error fillRefs(const gitrepl::Repo& repo, wire::GitState* st, gitrepl::RefMap* refsOut) {
  auto refs = repo.Refs();
  if (!refs.ok()) return refs.error();
  for (const auto& [name, id] : *refs) (*st->mutable_refs())[name] = rawID(id);
  *refsOut = std::move(*refs);
  return base::Error();
}

}  // namespace

bool gitStatePath(std::string_view below) {
  if (below.empty()) return true;
  if (below.ends_with(".lock")) return false;
  static constexpr std::string_view kFiles[] = {
      "HEAD",        "index",     "packed-refs", "MERGE_HEAD", "CHERRY_PICK_HEAD",
      "REVERT_HEAD", "BISECT_LOG"};
  for (std::string_view f : kFiles) {
    if (below == f) return true;
  }
  static constexpr std::string_view kPrefixes[] = {"refs", "worktrees", "rebase-merge",
                                                   "rebase-apply"};
  for (std::string_view p : kPrefixes) {
    if (below.starts_with(p)) return true;
  }
  return false;
}

std::optional<std::string> gitEventRepo(std::string_view rel) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    parts.push_back(rel.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  size_t at = 0;
  while (at < parts.size() && parts[at] != ".git") ++at;
  if (at == parts.size()) return std::nullopt;
  std::string below;
  for (size_t i = at + 1; i < parts.size(); ++i) {
    if (i > at + 1) below += '/';
    below += parts[i];
  }
  if (!gitStatePath(below)) return std::nullopt;
  if (at == 0) return std::string(".");
  std::string repo;
  for (size_t i = 0; i < at; ++i) {
    if (i > 0) repo += '/';
    repo += parts[i];
  }
  return repo;
}

std::string canonicalText(const wire::GitState& st) {
  std::string out = fmt::format("head={}@{}\n", st.head_ref(), base::HexEncode(st.head_sha()));
  std::map<std::string, std::string> refs(st.refs().begin(), st.refs().end());
  for (const auto& [name, id] : refs) out += fmt::format("{}={}\n", name, base::HexEncode(id));
  out += fmt::format("staged={}\n", base::HexEncode(st.staged_tree()));
  out += fmt::format("progress={}\n", st.in_progress());
  out += fmt::format("removed={}\n", st.removed() ? "true" : "false");
  return out;
}

std::string canonicalState(const wire::GitState& st) {
  return base::HexEncode(base::Sha256Sum(canonicalText(st)));
}

base::Duration nextLockBackoff(base::Duration d) {
  if (d == base::Duration::zero()) return kGitCaptureDelay;
  return d < kGitLockBackoffCap ? d * 2 : d;
}

namespace {

bool refComponentsValid(std::string_view rest) {
  if (rest.empty() || rest.back() == '/' || rest.ends_with(".lock")) return false;
  if (rest.find("..") != std::string_view::npos || rest.find("@{") != std::string_view::npos ||
      rest.find("//") != std::string_view::npos) {
    return false;
  }
  for (char c : rest) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' ||
        c == '*' || c == '[' || c == '\\') {
      return false;
    }
  }
  size_t start = 0;
  for (;;) {
    size_t slash = rest.find('/', start);
    std::string_view seg =
        rest.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (seg.empty() || seg.front() == '.' || seg.front() == '-') return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

bool gitHeadRefAllowed(std::string_view name) {
  return name.starts_with("refs/heads/") && refComponentsValid(name.substr(11));
}

bool gitRefAllowed(std::string_view name) {
  if (name == "refs/stash") return true;
  if (gitHeadRefAllowed(name)) return true;
  return name.starts_with("refs/tags/") && refComponentsValid(name.substr(10));
}

gitCapture readGitState(const std::string& rootID, const std::string& abs, const std::string& rel,
                        const std::string& prevSig, const std::string& prevTree) {
  gitCapture c;
  auto opened = gitrepl::Open(abs);
  if (!opened.ok()) {
    if (!pathExists(abs)) {
      c.gone = true;
    } else {
      c.err = opened.error();
    }
    return c;
  }
  const gitrepl::Repo& repo = *opened;
  if (repo.Locked()) {
    c.locked = true;
    return c;
  }
  std::vector<std::string> stale = repo.StaleLocks();
  wire::GitState st;
  st.set_root_id(rootID);
  st.set_repo_path(rel);
  gitrepl::RefMap refs;
  if (base::Error err = fillRefs(repo, &st, &refs)) {
    c.locked = true;
    c.err = err;
    return c;
  }
  gitrepl::HeadRef head;
  if (auto h = repo.HeadFromRefs(refs)) {
    head = *h;
  } else {
    head = repo.Head();
  }
  st.set_head_ref(head.ref);
  st.set_head_sha(rawID(head.id));
  st.set_in_progress(repo.InProgress());
  std::string sig = repo.IndexSig();
  std::string tree;
  if (st.in_progress().empty()) {
    if (!prevSig.empty() && sig == prevSig) {
      tree = prevTree;
    } else {
      tree = repo.StagedTree();
    }
    if (!tree.empty()) st.set_staged_tree(rawID(tree));
  } else {
    // The tree was not computed for this signature; the next capture computes it.
    sig.clear();
  }
  for (const std::string& w : repo.Worktrees()) st.add_worktrees(w);
  if (repo.Locked()) {
    c.locked = true;
    return c;
  }
  c.st = std::move(st);
  c.indexSig = std::move(sig);
  c.stagedTree = std::move(tree);
  c.staleLocks = std::move(stale);
  return c;
}

std::string root::repoAbs(const std::string& rel) const {
  if (rel.empty() || rel == ".") return cfg_.Path;
  return JoinPath(cfg_.Path, rel);
}

void root::onGitDirEvent(const std::string& rel) {
  std::optional<std::string> repo = gitEventRepo(rel);
  if (!repo) return;
  noteRepo(*repo);
  scheduleGitStateAfter(*repo, kGitCaptureDelay);
}

void root::noteGitRepo(const std::string& relIn) {
  const std::string rel = relIn.empty() ? "." : relIn;
  if (gitRepos_.count(rel)) return;
  repos_.insert(rel);
  gitRepos_[rel].rel = rel;
  scheduleGitStateAfter(rel, kGitCaptureDelay);
}

void root::forgetRepo(const std::string& rel) {
  repos_.erase(rel);
  auto it = gitRepos_.find(rel);
  if (it == gitRepos_.end()) return;
  if (it->second.timer) base::CancelTimer(it->second.timer);
  gitRepos_.erase(it);
}

bool root::gitCapturePending() const {
  for (const auto& [rel, g] : gitRepos_) {
    if (g.pending()) return true;
  }
  return false;
}

void root::scheduleGitStateAfter(const std::string& rel, base::Duration delay) {
  auto it = gitRepos_.find(rel);
  if (it == gitRepos_.end()) return;
  gitRepo& g = it->second;
  if (g.timer) base::CancelTimer(g.timer);
  auto id = std::make_shared<std::atomic<uint64_t>>(0);
  std::weak_ptr<root> weak = weak_from_this();
  uint64_t t = base::ScheduleTimer(base::Clock::now() + delay, [weak, rel, id] {
    auto r = weak.lock();
    if (!r) return;
    r->enqueue([r, rel, fired = id->load()] {
      auto it = r->gitRepos_.find(rel);
      // A restarted timer owns the capture now.
      if (it == r->gitRepos_.end() || it->second.timer != fired) return;
      it->second.timer = 0;
      r->captureGitStateAsync(rel);
    });
  });
  id->store(t);
  g.timer = t;
}

void root::captureGitStateAsync(const std::string& rel) {
  auto it = gitRepos_.find(rel);
  if (it == gitRepos_.end()) {
    captureGitState(rel);
    return;
  }
  gitRepo& g = it->second;
  if (g.capturing) {
    g.dirty = true;
    return;
  }
  g.capturing = true;
  wg_.Go(
      [this, rel, abs = repoAbs(rel), sig = g.indexSig, tree = g.stagedTree, applied = g.applied] {
        if (e_->gitSlots().Acquire(ctx_)) return;  // the engine is stopping
        gitCapture c = readGitState(ID(), abs, rel, sig, tree);
        e_->gitSlots().Release();
        enqueue([this, rel, applied, c = std::move(c)]() mutable {
          auto it = gitRepos_.find(rel);
          // A repository let go meanwhile (removed for a peer, or with its folder) is
          // not described by what was read before.
          if (it == gitRepos_.end()) return;
          if (it->second.applied != applied) {
            // An application ran meanwhile: capture again instead.
            it->second.capturing = false;
            it->second.dirty = false;
            scheduleGitStateAfter(rel, kGitCaptureDelay);
            return;
          }
          it->second.capturing = false;
          if (!c.indexSig.empty()) {
            it->second.indexSig = c.indexSig;
            it->second.stagedTree = c.stagedTree;
          }
          finishGitCapture(rel, std::move(c));
          it = gitRepos_.find(rel);
          if (it != gitRepos_.end() && it->second.dirty) {
            it->second.dirty = false;
            scheduleGitStateAfter(rel, kGitCaptureDelay);
          }
        });
      });
}

void root::finishGitCapture(const std::string& rel, gitCapture c) {
  auto it = gitRepos_.find(rel);
  if (c.gone) {
    captureGitState(rel);
    return;
  }
  if (c.locked) {
    if (c.err) e_->log().Debug("git refs unreadable; recapturing", {{"repo", rel}, {"err", c.err}});
    base::Duration delay = kGitCaptureDelay;
    if (it != gitRepos_.end()) {
      it->second.lockBackoff = nextLockBackoff(it->second.lockBackoff);
      delay = it->second.lockBackoff;
    }
    scheduleGitStateAfter(rel, delay);
    return;
  }
  if (c.err || !c.st) {
    e_->log().Debug("git capture failed", {{"repo", rel}, {"err", c.err}});
    return;
  }
  if (it != gitRepos_.end()) {
    gitRepo& g = it->second;
    g.lockBackoff = base::Duration::zero();
    if (!c.staleLocks.empty() && g.staleLocks.empty()) {
      e_->log().Warn(
          "stale git lock left by a process that died; git commands in this repository will "
          "fail until it is removed",
          {{"repo", rel}, {"locks", base::FormatList(c.staleLocks)}});
    }
    g.staleLocks = c.staleLocks;
  }
  std::optional<std::string> stored = e_->db().GetMeta(metaKey("gitstate", ID(), rel));
  if (stored && *stored == canonicalState(*c.st)) return;
  journalGitState(rel, *c.st);
}

void root::captureGitState(const std::string& rel) {
  const std::string abs = repoAbs(rel);
  auto opened = gitrepl::Open(abs);
  if (!opened.ok()) {
    if (pathExists(abs)) return;
    std::optional<std::string> stored = e_->db().GetMeta(metaKey("gitstate", ID(), rel));
    if (!stored) return;
    wire::GitState removal;
    removal.set_root_id(ID());
    removal.set_repo_path(rel);
    removal.set_removed(true);
    // Only a live repository's disappearance is news; a removal already recorded or
    // applied is not sent again.
    if (*stored != "removed" && *stored != canonicalState(removal)) journalGitState(rel, removal);
    forgetRepo(rel);
    return;
  }
  const gitrepl::Repo& repo = *opened;
  if (repo.Locked()) {
    scheduleGitStateAfter(rel, kGitCaptureDelay);
    return;
  }
  wire::GitState st;
  st.set_root_id(ID());
  st.set_repo_path(rel);
  gitrepl::RefMap refs;
  if (base::Error err = fillRefs(repo, &st, &refs)) {
    e_->log().Warn("git refs unreadable; recapturing", {{"repo", rel}, {"err", err}});
    scheduleGitStateAfter(rel, kGitCaptureDelay);
    return;
  }
  gitrepl::HeadRef head = repo.Head();
  st.set_head_ref(head.ref);
  st.set_head_sha(rawID(head.id));
  st.set_in_progress(repo.InProgress());
  if (st.in_progress().empty()) {
    std::string tree = repo.StagedTree();
    if (!tree.empty()) st.set_staged_tree(rawID(tree));
  }
  for (const std::string& w : repo.Worktrees()) st.add_worktrees(w);
  std::optional<std::string> stored = e_->db().GetMeta(metaKey("gitstate", ID(), rel));
  if (stored && *stored == canonicalState(st)) return;
  if (!repo.Locked()) {
    journalGitState(rel, st);
  } else {
    scheduleGitStateAfter(rel, kGitCaptureDelay);
  }
}

void root::journalGitState(const std::string& rel, const wire::GitState& st) {
  // A repository made for an adoption holds the peer's state only once it is applied.
  if (gitAdopting(rel)) return;
  std::string payload;
  if (!st.SerializeToString(&payload)) return;
  index::Record rec;
  rec.Root = ID();
  rec.Op = index::Op::kGit;
  rec.Path = rel;
  rec.Origin = "local";
  rec.Payload = std::move(payload);
  if (base::Error err = e_->db().AppendRecord(&rec, nullptr)) {
    e_->log().Error("journal git state failed", {{"err", err}});
    return;
  }
  // Stored once the record exists, so that a failed append is retried by the next
  // capture instead of taking the state for sent.
  (void)e_->db().SetMeta(metaKey("gitstate", ID(), rel), canonicalState(st));
  e_->Metrics.LocalChanges.fetch_add(1, std::memory_order_relaxed);
  wakeSenders();
}

std::map<std::string, std::string> root::loadAgreed(const std::string& rel) {
  std::map<std::string, std::string> out;
  std::optional<std::string> text = e_->db().GetMeta(metaKey("gitagreed", ID(), rel));
  if (!text) return out;
  auto doc = base::ParseJson(*text);
  if (!doc.ok() || !doc->is_object()) return out;
  for (const auto& [k, v] : doc->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

void root::saveAgreed(const std::string& rel, const std::map<std::string, std::string>& agreed) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [k, v] : agreed) doc[k] = v;
  (void)e_->db().SetMeta(metaKey("gitagreed", ID(), rel), base::WriteJson(doc));
}

void root::markGitAgreed(const index::Record& rec) {
  wire::GitState st;
  if (!st.ParseFromString(rec.Payload)) return;
  std::map<std::string, std::string> agreed = loadAgreed(rec.Path);
  for (const auto& [name, id] : st.refs()) agreed[name] = base::HexEncode(id);
  if (!st.head_ref().empty()) {
    agreed["HEAD"] = st.head_ref();
  } else if (!st.head_sha().empty()) {
    agreed["HEAD"] = base::HexEncode(st.head_sha());
  }
  if (!st.staged_tree().empty()) agreed["STAGED"] = base::HexEncode(st.staged_tree());
  saveAgreed(rec.Path, agreed);
}

}  // namespace velbrook::engine
