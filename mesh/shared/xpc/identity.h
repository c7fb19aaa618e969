// The identity of a suite program and the admission of peers on the helper socket.
//
// Every suite program carries an identity note: a packaging-metadata ELF note whose text
// is {"identifier":"…","team":"…"}, written by the linker. A peer is admitted when its
// executable and every folder above it belong to root and are not writable by group or
// others (sticky folders aside), and its note names the required team and one of the
// admitted identifiers. Plain functions, safe on any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace mesh::xpc {

struct Identity {
  std::string identifier;
  std::string team;
};

// What a peer must be; built once per process.
struct Requirement {
  std::string team;
  std::vector<std::string> identifiers;
};

// The identity note of the ELF file at path.
base::Result<Identity> ReadIdentity(const std::string& path);
// This process's own identity note.
base::Result<Identity> SelfIdentity();

// The executable at path (a resolved path) and each folder above it are owned by root
// and writable by nobody else; a sticky folder may be writable.
base::Error CheckTrustedPath(const std::string& path);

// An admitted peer. Owns pidfd, which keeps the pid from standing for another process.
struct Peer {
  pid_t pid = -1;
  uid_t uid = 0;
  int pidfd = -1;
  std::string executable;  // resolved path of the program it runs
  Identity identity;

  Peer() = default;
  Peer(Peer&& o) noexcept;
  Peer& operator=(Peer&& o) noexcept;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer();
};

struct AdmitOptions {
  // Take the pidfd from SO_PEERPIDFD; false (or a kernel without it) opens it by pid and
  // re-checks the start time.
  bool peer_pidfd = true;
};

// The process at the other end of the connected unix socket fd, held by its pidfd, with
// its executable (no identity); refused when it is gone or its executable was deleted.
base::Result<Peer> PeerProcess(int fd, const AdmitOptions& opts = {});
// True once the peer's process has ended: what was read of /proc/<pid> before may then
// belong to another process.
bool PeerGone(const Peer& peer);

// Checks the process at the other end of the connected unix socket fd.
base::Result<Peer> AdmitPeer(int fd, const Requirement& req, const AdmitOptions& opts = {});

}  // namespace mesh::xpc
