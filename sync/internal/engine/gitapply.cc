// Applying a peer's git state to a repository of the root: adoption, object fetch,
// ref moves by three-way rules against the agreed state, HEAD, deleted refs, the
// staged tree, checkout of missing tracked files, branch conflicts, removal with a
// bundle, and the observe-only comparison. Also the fetch environment and bundles.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/encoding.h"
#include "base/format.h"
#include "sync/internal/engine/batch.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/git.h"
#include "sync/internal/engine/paths.h"
#include "sync/internal/engine/root.h"

namespace velbrook::engine {

namespace {

namespace fs = std::filesystem;

std::string first(std::string_view hex, size_t n) {
  return std::string(hex.substr(0, std::min(n, hex.size())));
}

bool atOrBelow(const std::string& repo, const std::string& rel) {
  if (rel == ".") return repo == rel;
  return repo == rel ||
         (repo.size() > rel.size() && repo.starts_with(rel) && repo[rel.size()] == '/');
}

// The running executable, made absolute.
std::string selfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return "velbrook-syncd";
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

}  // namespace

std::vector<std::string> root::bridgeEnv(const peer& p, const std::string& rel) const {
  const char* logVar = std::getenv("VELBROOK_SYNC_BRIDGE_LOG");
  return {
      fmt::format("GIT_SSH_COMMAND={} git-bridge",
                  shellQuote(e_->cfg().GitBridgeExe.empty() ? selfExe() : e_->cfg().GitBridgeExe)),
      "GIT_SSH_VARIANT=simple",
      fmt::format("VELBROOK_SYNC_GIT_SOCKET={}", e_->gitSockPath()),
      fmt::format("VL_GIT_ROOT={}", ID()),
      fmt::format("VL_GIT_REPO={}", rel),
      fmt::format("VL_GIT_PEER={}", p.id()),
      fmt::format("VELBROOK_SYNC_BRIDGE_LOG={}", logVar ? logVar : ""),
  };
}

bool root::bundleRepo(const std::string& rel) {
  auto opened = gitrepl::Open(repoAbs(rel));
  if (!opened.ok()) return true;
  const std::string dir = JoinPath(JoinPath(e_->cfg().StateDir, "versions"), "bundles");
  std::error_code ec;
  fs::create_directories(dir, ec);
  (void)::chmod(dir.c_str(), 0700);
  std::string name = rel;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  const std::string file = JoinPath(dir, fmt::format("{}-{}.bundle", name, nowNS()));
  gitrepl::RunResult res = gitrepl::run(opened->Dir, {}, {"bundle", "create", file, "--all"});
  if (!res.err) {
    e_->log().Info("repository bundled before removal", {{"repo", rel}, {"bundle", file}});
    return true;
  }
  if (res.err.message().find("Refusing to create empty bundle") != std::string::npos) return true;
  e_->log().Warn("could not bundle repository before removal; keeping it",
                 {{"repo", rel}, {"err", res.err}});
  return false;
}

bool root::repoPathUsable(const std::string& rel) const {
  if (!peerPathUsable(rel, true)) return false;
  if (rel == ".") return true;
  struct stat lst;
  return !(::lstat(repoAbs(rel).c_str(), &lst) == 0 && S_ISLNK(lst.st_mode));
}

void root::reapplyGitAfter(const std::string& rel, base::Duration delay) {
  int& n = gitApplyRetries_[rel];
  if (n > kGitApplyRetryLimit) {
    e_->log().Warn("giving up re-applying git state", {{"repo", rel}});
    setGitAdopting(rel, false);  // the repository's own state may be sent again
    return;
  }
  ++n;
  std::weak_ptr<root> weak = weak_from_this();
  base::ScheduleTimer(base::Clock::now() + delay, [weak, rel] {
    auto r = weak.lock();
    if (!r) return;
    r->enqueue([r, rel] {
      auto it = r->gitLatest_.find(rel);
      if (it == r->gitLatest_.end()) return;
      std::shared_ptr<peer> p = it->second.p.lock();
      if (!p) return;  // the peer resends unacknowledged states when it is back
      wire::GitState st = it->second.st;
      r->applyGitState(p, st);
    });
  });
}

void root::applyGitState(const std::shared_ptr<peer>& p, const wire::GitState& stIn) {
  const auto start = base::Clock::now();
  const std::string rel = stIn.repo_path().empty() ? "." : stIn.repo_path();
  // A peer's path stays inside the root: no absolute path, no "..", no symbolic link
  // on the way or at the repository itself.
  if (!repoPathUsable(rel)) {
    e_->log().Warn("refused git state with an unsafe repository path", {{"repo", rel}});
    return;
  }
  const std::string abs = repoAbs(rel);
  // Only the names a capture sends are applied.
  wire::GitState st = stIn;
  st.set_repo_path(rel);
  st.mutable_refs()->clear();
  for (const auto& [name, id] : stIn.refs()) {
    if (gitRefAllowed(name) && !id.empty()) (*st.mutable_refs())[name] = id;
  }
  // A HEAD on a name that may not be set here is ignored, not taken as detached.
  if (!st.head_ref().empty() && !gitHeadRefAllowed(st.head_ref())) {
    st.clear_head_ref();
    st.clear_head_sha();
  }

  if (e_->cfg().GitObserveOnly) {
    observeGitState(rel, abs, st);
    return;
  }
  if (!gitRepos_.count(rel)) {
    repos_.insert(rel);
    gitRepos_[rel].rel = rel;
  }
  // A capture that started before this application describes the repository as it was.
  ++gitRepos_[rel].applied;
  gitLatest_[rel] = gitLatest{st, p};

  const std::string stateKey = fmt::format("gitstate:{}:{}", ID(), rel);

  if (st.removed()) {
    // Every repository at or below rel keeps its history in a bundle first.
    for (const auto& [repo, g] : std::map<std::string, gitRepo>(gitRepos_)) {
      if (atOrBelow(repo, rel) && !bundleRepo(repo)) return;
    }
    if (rel != ".") {
      // What never reached the peer, and what it never had, is not its to remove.
      switch (removeTree(rel, true)) {
        case treeRemoval::kRemoved:
          (void)e_->db().DeleteEntry(ID(), rel);
          (void)e_->db().DeleteReceipt(ID(), rel);
          break;
        case treeRemoval::kPartly:
          e_->log().Info("repository removed; files that are not synchronised kept",
                         {{"repo", rel}});
          break;
        case treeRemoval::kUnagreed:
          e_->log().Warn("repository removal kept: local changes not yet agreed", {{"repo", rel}});
          return;
        case treeRemoval::kFailed:
          return;
      }
    }
    for (const auto& [repo, g] : std::map<std::string, gitRepo>(gitRepos_)) {
      if (atOrBelow(repo, rel)) forgetRepo(repo);
    }
    (void)e_->db().SetMeta(stateKey, "removed");
    return;
  }

  auto opened = gitrepl::Open(abs);
  if (!opened.ok()) {
    std::error_code ec;
    fs::create_directories(abs, ec);
    if (ec) return;
    (void)::chmod(abs.c_str(), 0755);
    opened = gitrepl::Init(abs);
    if (!opened.ok()) {
      e_->log().Warn("git init failed", {{"repo", rel}, {"err", opened.error()}});
      return;
    }
    e_->log().Info("adopting repository from peer", {{"repo", rel}});
    setGitAdopting(rel, true);
  }
  const gitrepl::Repo& repo = *opened;
  if (repo.Locked()) {
    reapplyGitAfter(rel, kGitRetryDelay);
    return;
  }

  // Objects.
  std::vector<std::string> wanted;
  std::set<std::string> seen;
  auto want = [&](const std::string& raw) {
    if (raw.empty()) return;
    std::string hex = base::HexEncode(raw);
    if (seen.insert(hex).second) wanted.push_back(hex);
  };
  std::map<std::string, std::string> theirsRefs(st.refs().begin(), st.refs().end());
  for (const auto& [name, id] : theirsRefs) want(id);
  want(st.head_sha());
  want(st.staged_tree());
  std::vector<std::string> missing = wanted.empty() ? wanted : repo.Missing(wanted);
  if (!missing.empty()) {
    base::Error err = p ? repo.Fetch(bridgeEnv(*p, rel), missing) : base::Errorf("offline");
    if (err) {
      e_->log().Warn("git fetch from peer failed; will retry", {{"repo", rel}, {"err", err}});
      reapplyGitAfter(rel, kGitFetchRetryDelay);
      return;
    }
  }

  // Tracked content still placed as stubs.
  std::vector<std::string> stubs = trackedStubs(repo, rel, st);
  if (!stubs.empty()) {
    int& waits = gitRetries_[rel];
    if (waits < kGitStubWaits) {
      ++waits;
      auto peers = e_->peerList();
      if (!peers.empty()) {
        for (const std::string& path : stubs) (void)hydrate(peers.front(), path);
      }
      reapplyGitAfter(rel, kGitStubDelay);
      return;
    }
    e_->log().Warn("tracked content still absent; applying git state anyway",
                   {{"repo", rel}, {"missing", static_cast<int64_t>(stubs.size())}});
  }
  gitRetries_[rel] = 0;

  std::map<std::string, std::string> agreed = loadAgreed(rel);
  gitrepl::RefMap local = repo.Refs().value_or(gitrepl::RefMap{});
  gitrepl::HeadRef head = repo.Head();
  bool failed = false;

  // Files written by the sync itself carry new stat data; without a refresh the
  // two-tree merge takes them for local edits and refuses.
  auto refreshIndex = [&] {
    (void)gitrepl::run(repo.Dir, {}, {"update-index", "-q", "--refresh"});
  };
  auto moveWorkTree = [&](const std::string& a, const std::string& b) {
    if (a.empty() || b.empty() || a == b) return;
    refreshIndex();
    if (base::Error err = repo.ReadTreeMerge(a, b)) {
      e_->log().Debug("read-tree merge refused; moving index only", {{"repo", rel}, {"err", err}});
      std::string tree = repo.TreeOf(b);
      if (!tree.empty()) (void)repo.SetIndexToTree(tree);
    }
  };
  auto update = [&](const std::string& name, const std::string& theirs, const std::string& old) {
    if (base::Error err = repo.UpdateRef(name, theirs, old)) {
      e_->log().Warn("ref update failed; will retry", {{"repo", rel}, {"ref", name}, {"err", err}});
      failed = true;
      return;
    }
    agreed[name] = theirs;
  };

  for (const auto& [name, raw] : theirsRefs) {
    const std::string theirs = base::HexEncode(raw);
    auto li = local.find(name);
    const std::string mine = li == local.end() ? std::string() : li->second;
    auto ai = agreed.find(name);
    const std::string base = ai == agreed.end() ? std::string() : ai->second;
    const bool onHead = !head.ref.empty() && head.ref == name;
    if (theirs == mine) {
      agreed[name] = theirs;
    } else if (mine.empty() && base.empty()) {
      update(name, theirs, "");
    } else if (mine == base) {
      if (repo.IsAncestor(theirs, mine)) continue;
      if (!repo.IsAncestor(mine, theirs)) {
        const std::string backup =
            fmt::format("{}{}-{}", kBackupRefPrefix,
                        std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count(),
                        first(mine, 12));
        (void)repo.UpdateRef(backup, mine, "*");
      }
      if (onHead) {
        refreshIndex();
        if (base::Error err = repo.ReadTreeMerge(mine, theirs)) {
          e_->log().Debug("read-tree merge refused; moving index only",
                          {{"repo", rel}, {"err", err}});
          std::string tree = repo.TreeOf(theirs);
          if (!tree.empty()) (void)repo.SetIndexToTree(tree);
        }
      }
      update(name, theirs, mine);
    } else if (!mine.empty() && repo.IsAncestor(theirs, mine)) {
      continue;
    } else if (!mine.empty() && repo.IsAncestor(mine, theirs)) {
      if (onHead) {
        refreshIndex();
        (void)repo.ReadTreeMerge(mine, theirs);
      }
      update(name, theirs, mine);
    } else {
      const std::string path = rel + ":" + name;
      auto open = e_->db().OpenConflictFor(ID(), path);
      if (open.ok() && !open->has_value()) {
        index::Conflict c;
        c.Root = ID();
        c.Path = path;
        c.Kind = "git-branch";
        c.AHash = base::HexDecode(mine).value_or("");
        c.BHash = raw;
        c.Ancestor = base::HexDecode(base).value_or("");
        c.ADevice = e_->cfg().DeviceID;
        c.BDevice = p ? p->id() : std::string();
        if (e_->db().AddConflict(&c).ok()) {
          if (batch_) batch_->openConflicts = true;
          e_->Metrics.Conflicts.fetch_add(1, std::memory_order_relaxed);
        }
        e_->log().Warn("branch divergence", {{"repo", rel}, {"ref", name}});
      }
    }
  }

  // HEAD.
  const std::string theirsHead = base::HexEncode(st.head_sha());
  const std::string agreedHead = agreed.count("HEAD") ? agreed["HEAD"] : std::string();
  const bool headMovedHere = !agreedHead.empty() && agreedHead != head.ref && agreedHead != head.id;
  if (!st.head_ref().empty()) {
    if (head.ref != st.head_ref() && !headMovedHere) {
      moveWorkTree(head.id, theirsHead);
      if (!repo.SetSymbolicHead(st.head_ref())) agreed["HEAD"] = st.head_ref();
    }
  } else if (!theirsHead.empty()) {
    const bool detached = head.ref.empty();
    const bool same = detached && head.id == theirsHead;
    const bool ahead = detached && !head.id.empty() && repo.IsAncestor(theirsHead, head.id);
    if (!same && !headMovedHere && !ahead) {
      moveWorkTree(head.id, theirsHead);
      if (!repo.DetachHead(theirsHead)) agreed["HEAD"] = theirsHead;
    }
  }

  // Refs deleted on the peer.
  const std::string nowBranch = repo.Head().ref;
  for (const auto& [name, id] : local) {
    if (theirsRefs.count(name) || name == nowBranch || !gitRefAllowed(name)) continue;
    auto ai = agreed.find(name);
    if (ai == agreed.end() || ai->second != id) continue;
    if (base::Error err = repo.DeleteRef(name, id)) {
      e_->log().Warn("ref update failed; will retry", {{"repo", rel}, {"ref", name}, {"err", err}});
      failed = true;
    } else {
      agreed.erase(name);
    }
  }

  // Staged tree.
  if (!st.staged_tree().empty() && st.in_progress().empty() && repo.Head().id == theirsHead) {
    const std::string theirsTree = base::HexEncode(st.staged_tree());
    const std::string mineTree = repo.StagedTree();
    if (mineTree == theirsTree) {
      agreed["STAGED"] = theirsTree;
    } else {
      auto si = agreed.find("STAGED");
      if (si == agreed.end() || mineTree == si->second || mineTree.empty() ||
          mineTree == repo.TreeOf("HEAD")) {
        if (base::Error err = repo.SetIndexToTree(theirsTree)) {
          // Another git process holding the index, say: the whole state is applied again.
          e_->log().Warn("index update failed; will retry", {{"repo", rel}, {"err", err}});
          failed = true;
        } else {
          agreed["STAGED"] = theirsTree;
        }
      }
    }
  }

  const bool adopting = gitAdopting(rel);
  if (!e_->db().GetMeta(stateKey) || adopting) {
    materializeTracked(repo, rel);
    enqueue([this, rel] { requestScan(rel, nullptr); });
  }
  saveAgreed(rel, agreed);
  resolveConvergedRefs(repo, rel, st);
  // A branch left in conflict means the repository does not hold the peer's state: the
  // state captured here stays the one to send, so a later convergence here is sent too.
  if (!gitBranchConflicted(rel)) (void)e_->db().SetMeta(stateKey, canonicalState(st));
  if (!failed) setGitAdopting(rel, false);
  if (failed) {
    reapplyGitAfter(rel, kGitRetryDelay);
  } else {
    gitApplyRetries_[rel] = 0;
  }
  e_->Metrics.RemoteApplied.fetch_add(1, std::memory_order_relaxed);
  e_->Metrics.ApplyNS.fetch_add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::now() - start).count(),
      std::memory_order_relaxed);
}

std::vector<std::string> root::trackedStubs(const gitrepl::Repo& repo, const std::string& rel,
                                            const wire::GitState& st) {
  std::vector<std::string> treeishes;
  if (!st.staged_tree().empty()) treeishes.push_back(base::HexEncode(st.staged_tree()));
  if (!st.head_sha().empty()) treeishes.push_back(base::HexEncode(st.head_sha()));
  const std::string prefix = rel == "." ? std::string() : rel + "/";
  auto under = e_->db().EntriesUnder(ID(), prefix);
  std::set<std::string> stubbed;
  if (under.ok()) {
    for (const index::Entry& en : *under) {
      if (en.Placement == index::kPlacementStub || en.Placement == index::kPlacementHydrating) {
        stubbed.insert(en.Path.substr(prefix.size()));
      }
    }
  }
  std::vector<std::string> out;
  if (stubbed.empty()) return out;
  std::set<std::string> listed;
  for (const std::string& t : treeishes) {
    gitrepl::RunResult res = gitrepl::run(repo.Dir, {}, {"ls-tree", "-r", "--name-only", t});
    if (res.err) continue;
    size_t start = 0;
    while (start < res.out.size()) {
      size_t nl = res.out.find('\n', start);
      if (nl == std::string::npos) nl = res.out.size();
      std::string line = res.out.substr(start, nl - start);
      start = nl + 1;
      if (line.empty() || !stubbed.count(line) || !listed.insert(line).second) continue;
      out.push_back(prefix + line);
    }
  }
  return out;
}

void root::materializeTracked(const gitrepl::Repo& repo, const std::string& rel) {
  std::vector<std::string> missing = repo.MissingTracked();
  (void)repo.CheckoutMissing();
  for (const std::string& path : missing) {
    const std::string rp = rel == "." ? path : rel + "/" + path;
    const std::string a = abs(rp);
    struct stat fst;
    if (::lstat(a.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
    auto fh = hashPath(a, fst.st_size, -1, ctx_);
    if (!fh.ok()) continue;
    putReceipt(rp, fh->hash, fst.st_size, mtimeNS(fst), (fst.st_mode & 0111) != 0);
  }
}

// Kept in state.db, so that a restart during a failed adoption does not send the empty
// repository made here.
bool root::gitAdopting(const std::string& rel) {
  return e_->db().GetMeta(fmt::format("gitadopting:{}:{}", ID(), rel)).value_or("") == "1";
}

void root::setGitAdopting(const std::string& rel, bool on) {
  const std::string key = fmt::format("gitadopting:{}:{}", ID(), rel);
  if (on || gitAdopting(rel)) (void)e_->db().SetMeta(key, on ? "1" : "");
}

bool root::gitBranchConflicted(const std::string& rel) {
  auto open = e_->db().OpenConflicts(ID());
  if (!open.ok()) return false;
  const std::string prefix = rel + ":";
  for (const index::Conflict& c : *open) {
    if (c.Kind == "git-branch" && c.Path.starts_with(prefix)) return true;
  }
  return false;
}

void root::resolveConvergedRefs(const gitrepl::Repo& repo, const std::string& rel,
                                const wire::GitState& st) {
  auto open = e_->db().OpenConflicts(ID());
  if (!open.ok() || open->empty()) return;
  auto local = repo.Refs();
  if (!local.ok()) return;
  const std::string prefix = rel + ":";
  for (const index::Conflict& c : *open) {
    if (c.Kind != "git-branch" || !c.Path.starts_with(prefix)) continue;
    const std::string ref = c.Path.substr(prefix.size());
    auto li = local->find(ref);
    const std::string mine = li == local->end() ? std::string() : li->second;
    auto ti = st.refs().find(ref);
    const std::string theirs = ti == st.refs().end() ? std::string() : base::HexEncode(ti->second);
    if (mine != theirs) continue;
    if (!e_->db().ResolveConflict(c.ID, "converged")) {
      e_->log().Info("branch conflict converged", {{"repo", rel}, {"ref", ref}});
    }
  }
}

void root::observeGitState(const std::string& rel, const std::string& abs,
                           const wire::GitState& st) {
  const std::string digest = canonicalState(st);
  auto& observed = gitObserved_[rel];
  if (observed == digest) return;
  observed = digest;
  const std::string peerSha = first(base::HexEncode(st.head_sha()), 10);
  auto opened = gitrepl::Open(abs);
  if (!opened.ok()) {
    e_->log().Info("git observe: would adopt repository from peer",
                   {{"repo", rel}, {"peer_head", st.head_ref()}, {"peer_sha", peerSha}});
    return;
  }
  const gitrepl::Repo& repo = *opened;
  gitrepl::HeadRef head = repo.Head();
  gitrepl::RefMap local = repo.Refs().value_or(gitrepl::RefMap{});
  std::vector<std::string> entries;
  std::map<std::string, std::string> theirsRefs(st.refs().begin(), st.refs().end());
  for (const auto& [name, raw] : theirsRefs) {
    const std::string theirs = base::HexEncode(raw);
    auto li = local.find(name);
    if (li != local.end() && li->second == theirs) continue;
    std::string status;
    if (li == local.end()) {
      status = "new";
    } else if (repo.IsAncestor(theirs, li->second)) {
      status = "peer behind";
    } else if (repo.IsAncestor(li->second, theirs)) {
      status = "peer ahead";
    } else {
      status = "diverged";
    }
    entries.push_back(name + "(" + status + ")");
  }
  if (entries.empty() && head.ref == st.head_ref() &&
      (!st.head_ref().empty() || head.id == base::HexEncode(st.head_sha())) && !st.removed()) {
    return;
  }
  if (entries.size() > 8) {
    const size_t more = entries.size() - 8;
    entries.resize(8);
    entries.push_back(fmt::format("+{} more", more));
  }
  std::string refs;
  for (const std::string& e : entries) {
    if (!refs.empty()) refs += ' ';
    refs += e;
  }
  e_->log().Info("git observe: peer state differs; not applied (observe-only)",
                 {{"repo", rel},
                  {"head", head.ref},
                  {"sha", first(head.id, 10)},
                  {"peer_head", st.head_ref()},
                  {"peer_sha", peerSha},
                  {"removed", st.removed()},
                  {"refs", refs}});
}

}  // namespace velbrook::engine
