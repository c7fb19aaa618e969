#include "mesh/shared/xpc/identity.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"
#include "mesh/shared/elf_note.h"

namespace mesh::xpc {

namespace {

// Debian 12's headers predate the constant.
constexpr int kSoPeerPidfd = 77;

bool Exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

base::Error Refused(pid_t pid, std::string_view why) {
  return base::Errorf("peer {} refused: {}", pid, why);
}

}  // namespace

base::Result<Identity> ReadIdentity(const std::string& path) {
  std::string where = "identity of " + path;
  auto note = ReadFileNote(path, kPackagingNoteName, kPackagingMetadataNote);
  if (!note.ok()) return base::Wrap(note.error(), where);
  if (!*note) return base::Errorf("{}: no identity note", where);
  std::string text = std::move(**note);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  auto doc = base::ParseJson(text);
  if (!doc.ok()) return base::Wrap(doc.error(), where);
  if (doc->is_object() && doc->contains("identifier") && (*doc)["identifier"].is_string() &&
      doc->contains("team") && (*doc)["team"].is_string()) {
    Identity id;
    id.identifier = (*doc)["identifier"].get<std::string>();
    id.team = (*doc)["team"].get<std::string>();
    return id;
  }
  return base::Errorf("{}: note without identifier and team", where);
}

base::Result<Identity> SelfIdentity() { return ReadIdentity("/proc/self/exe"); }

base::Error CheckTrustedPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return base::Errorf("{}: not an absolute path", path);
  std::string at = path;
  bool file = true;
  for (;;) {
    struct stat st;
    if (::stat(at.c_str(), &st) != 0) return base::ErrnoError(at, errno);
    if (st.st_uid != 0) return base::Errorf("{}: not owned by root", at);
    bool sticky_dir = !file && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_dir) {
      return base::Errorf("{}: writable by group or others", at);
    }
    if (at == "/") return {};
    size_t slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
    file = false;
  }
}

Peer::Peer(Peer&& o) noexcept { *this = std::move(o); }

Peer& Peer::operator=(Peer&& o) noexcept {
  if (this != &o) {
    if (pidfd >= 0) ::close(pidfd);
    pid = o.pid;
    uid = o.uid;
    pidfd = std::exchange(o.pidfd, -1);
    executable = std::move(o.executable);
    identity = std::move(o.identity);
  }
  return *this;
}

Peer::~Peer() {
  if (pidfd >= 0) ::close(pidfd);
}

base::Result<Peer> PeerProcess(int fd, const AdmitOptions& opts) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::ErrnoError("peer credentials", errno);
  }
  Peer peer;
  peer.pid = cred.pid;
  peer.uid = cred.uid;
  bool opened_by_pid = true;
  if (opts.peer_pidfd) {
    int pidfd = -1;
    len = sizeof pidfd;
    if (::getsockopt(fd, SOL_SOCKET, kSoPeerPidfd, &pidfd, &len) == 0) {
      peer.pidfd = pidfd;
      opened_by_pid = false;
    } else if (errno != ENOPROTOOPT) {
      return base::ErrnoError("peer pidfd", errno);
    }
  }
  if (opened_by_pid) {
    // Without the kernel's pidfd of the peer the pid may already stand for another
    // process; its start time must not change across the open.
    auto before = base::ProcessStartTicks(cred.pid);
    peer.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0));
    if (peer.pidfd < 0) return Refused(cred.pid, "gone");
    auto after = base::ProcessStartTicks(cred.pid);
    if (!before || before != after) return Refused(cred.pid, "pid reused");
  }

  std::string proc = "/proc/" + std::to_string(cred.pid) + "/exe";
  char buf[4096];
  ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf - 1);
  if (n < 0) return Refused(cred.pid, base::ErrnoText(errno));
  peer.executable.assign(buf, static_cast<size_t>(n));
  if (peer.executable.ends_with(" (deleted)")) return Refused(cred.pid, "executable deleted");
  return peer;
}

bool PeerGone(const Peer& peer) { return Exited(peer.pidfd); }

base::Result<Peer> AdmitPeer(int fd, const Requirement& req, const AdmitOptions& opts) {
  VB_ASSIGN_OR_RETURN(Peer peer, PeerProcess(fd, opts));
  if (base::Error e = CheckTrustedPath(peer.executable)) return Refused(peer.pid, e.message());
  // Through the magic link: the file the process runs, whatever now lies at its path.
  auto id = ReadIdentity("/proc/" + std::to_string(peer.pid) + "/exe");
  if (!id.ok()) return Refused(peer.pid, id.error().message());
  if (id->team != req.team) return Refused(peer.pid, "team " + id->team);
  if (std::find(req.identifiers.begin(), req.identifiers.end(), id->identifier) ==
      req.identifiers.end()) {
    return Refused(peer.pid, "identifier " + id->identifier);
  }
  // Everything above read /proc/<pid> while the pidfd held that process.
  if (PeerGone(peer)) return Refused(peer.pid, "gone");
  peer.identity = std::move(*id);
  return peer;
}

}  // namespace mesh::xpc
