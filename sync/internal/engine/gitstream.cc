// Git object transfer: the git-bridge socket that git's remote shell connects to, the
// git streams that carry its bytes to the peer on the bulk lane, the peer's side that
// answers them with `git upload-pack`, and the report of stale lock files.
#include <signal.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/process.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/errors.h"
#include "sync/internal/engine/paths.h"
#include "sync/internal/engine/peer.h"
#include "sync/internal/engine/streams.h"
#include "sync/internal/gitrepl/gitrepl.h"

namespace velbrook::engine {

namespace {

wire::GitStream endFrame(uint64_t id, bool fromServer) {
  wire::GitStream m;
  m.set_id(id);
  m.set_eof(true);
  m.set_from_server(fromServer);
  return m;
}

}  // namespace

std::optional<bridgeHeader> parseBridgeHeader(std::string_view received) {
  size_t nl = received.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = base::TrimASCIISpace(received.substr(0, nl));
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (fields.size() != 3) return std::nullopt;
  return bridgeHeader{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                      std::string(received.substr(nl + 1))};
}

std::optional<bridgeHeader> readBridgeHeader(base::Conn& c) {
  std::string buf;
  buf.reserve(kBridgeHeaderLimit);
  char chunk[kBridgeHeaderLimit];
  for (;;) {
    auto n = c.Read(chunk, kBridgeHeaderLimit - buf.size());
    if (!n.ok()) return std::nullopt;
    buf.append(chunk, *n);
    if (buf.find('\n') != std::string::npos) return parseBridgeHeader(buf);
    if (buf.size() >= kBridgeHeaderLimit) return std::nullopt;
  }
}

// The socket.

base::Error Engine::startGitSocket(const std::string& path) {
  ::unlink(path.c_str());
  VB_ASSIGN_OR_RETURN(gitListener_, base::ListenUnixPrivate(path));
  gitSockPath_ = path;
  gitCloser_ = ctx_.OnDone([this] { closeGitSocket(); });
  gtasks_.Go([this] {
    for (;;) {
      auto c = gitListener_->Accept();
      if (!c.ok()) return;
      std::shared_ptr<base::Conn> conn = std::move(*c);
      if (!conn->PeerIsSelfOrRoot()) continue;  // another user: closed without a word
      std::lock_guard lock(bmu_);
      if (bridgeClosed_) return;
      bridgeConns_.insert(conn);
      gtasks_.Go([this, conn] {
        serveBridge(conn);
        std::lock_guard lock(bmu_);
        bridgeConns_.erase(conn);
      });
    }
  });
  return base::Error();
}

void Engine::closeGitSocket() {
  std::lock_guard lock(bmu_);
  if (bridgeClosed_) return;
  bridgeClosed_ = true;
  if (gitListener_) gitListener_->Close();  // removes the socket file
  for (const auto& c : bridgeConns_) c->Close();
}

void Engine::serveBridge(std::shared_ptr<base::Conn> conn) {
  std::optional<bridgeHeader> h = readBridgeHeader(*conn);
  if (!h) {
    conn->Close();
    return;
  }
  log_.Debug("git bridge connection", {{"root", h->root}, {"repo", h->repo}, {"peer", h->peer}});

  base::Channel<std::string> input(kGitInputQueue);
  std::thread reader([&] {
    if (!h->rest.empty() && input.Send(base::Context::Background(), h->rest)) return;
    std::string buf(kGitRequestChunk, '\0');
    for (;;) {
      auto n = conn->Read(buf.data(), buf.size());
      if (!n.ok()) break;
      if (input.Send(base::Context::Background(), buf.substr(0, *n))) return;
    }
    input.Close();
  });
  base::Error err = BridgeGit(h->peer, h->root, h->repo.empty() ? "." : h->repo, input,
                              [&](std::string_view b) { return conn->WriteAll(b); });
  if (err && !base::Is(err, base::kEOF)) log_.Debug("git bridge ended", {{"err", err}});
  input.Close();
  conn->Close();
  reader.join();
}

// The fetching side.

base::Error Engine::BridgeGit(std::string_view peerID, const std::string& rootID,
                              const std::string& repo, base::Channel<std::string>& input,
                              const std::function<base::Error(std::string_view)>& write) {
  std::shared_ptr<peer> p;
  {
    std::shared_lock lock(pmu_);
    auto it = peers_.find(peerID);
    if (it != peers_.end()) p = it->second;
  }
  if (!p) return kOffline;
  std::shared_ptr<gitStream> s = p->newGitStream();
  if (!s) return kOffline;
  log_.Debug("git stream open", {{"id", s->id}, {"peer", p->id()}});

  wire::GitStream open;
  open.set_id(s->id);
  open.set_root_id(rootID);
  open.set_repo_path(repo);
  if (base::Error e = p->sendBulk(transport::Kind::kGitStream, open)) {
    p->dropGitStream(s->id);
    return e;
  }

  // The pump ends with the input, a failed send, or the end of this relay.
  auto [relay, endRelay] = base::WithCancel(p->ctx());
  std::mutex pmu;
  base::Error pumpErr;  // under pmu
  std::thread pump([&, relay = relay, endRelay = endRelay] {
    for (;;) {
      auto chunk = input.Recv(relay);
      if (!chunk.ok()) {
        if (base::Is(chunk.error(), base::kChannelClosed)) {
          (void)p->sendBulk(transport::Kind::kGitStream, endFrame(s->id, false));
        }
        return;
      }
      wire::GitStream m;
      m.set_id(s->id);
      m.set_data(std::move(*chunk));
      if (base::Error e = p->sendBulk(transport::Kind::kGitStream, m)) {
        std::lock_guard lock(pmu);
        pumpErr = e;
        endRelay();
        return;
      }
    }
  });

  base::Error result;
  for (;;) {
    auto chunk = s->data.Recv(relay);
    if (!chunk.ok()) {
      std::lock_guard lock(pmu);
      result = pumpErr ? pumpErr : kOffline;
      break;
    }
    if (chunk->empty()) break;  // the peer's end, or its refusal
    if (base::Error e = write(*chunk)) {
      result = e;
      break;
    }
  }
  endRelay();
  pump.join();
  p->dropGitStream(s->id);
  return result;
}

std::shared_ptr<gitStream> peer::newGitStream() {
  std::lock_guard lock(streams_->gmu);
  if (streams_->gitClosed) return nullptr;
  auto s = std::make_shared<gitStream>(nextReq());
  streams_->gstreams[s->id] = s;
  return s;
}

void peer::dropGitStream(uint64_t id) {
  if (auto s = takeStream(streams_->gmu, streams_->gstreams, id)) s->close();
}

void peer::dropServeStream(uint64_t id) {
  if (auto s = takeStream(streams_->gmu, streams_->gserve, id)) s->close();
}

// Either direction, on the bulk reader.

void peer::onGitStream(const wire::GitStream& m) {
  std::shared_ptr<gitStream> s;
  bool started = false;
  {
    std::lock_guard lock(streams_->gmu);
    auto& table = m.from_server() ? streams_->gstreams : streams_->gserve;
    auto it = table.find(m.id());
    if (it != table.end()) {
      s = it->second;
    } else if (!m.from_server() && !m.eof() && !streams_->gitClosed) {
      s = std::make_shared<gitStream>(m.id());
      table[m.id()] = s;
      started = true;
    }
  }
  if (!s) return;
  if (started) {
    e_->ptasks_.Go([self = shared_from_this(), s, m] { self->serveUploadPack(s, m); });
  }
  // A slow consumer holds up the bulk lane; a closed stream drops the data.
  if (!m.data().empty()) (void)s->data.Send(ctx_, m.data());
  if (m.eof()) (void)s->data.Send(ctx_, std::string());
}

// The serving side.

void peer::serveUploadPack(const std::shared_ptr<gitStream>& s, const wire::GitStream& first) {
  auto refuse = [&](const std::string& text) {
    wire::GitStream m = endFrame(s->id, true);
    m.set_error(text);
    (void)sendBulk(transport::Kind::kGitStream, m);
    dropServeStream(s->id);
  };
  std::shared_ptr<root> r = e_->rootByID(first.root_id());
  if (!r) return refuse("unknown root");
  const std::string rel = first.repo_path().empty() ? "." : first.repo_path();
  // Only a repository of the root itself is served: the peer names the path.
  if (!r->repoPathUsable(rel)) return refuse("no repository");
  auto repo = gitrepl::Open(r->repoAbs(rel));
  if (!repo.ok()) return refuse("no repository");
  e_->log().Debug("serving upload-pack", {{"gitdir", repo->GitDir}, {"id", s->id}});

  base::Command cmd;
  cmd.program = "git";
  cmd.args = {"-c",          "uploadpack.allowAnySHA1InWant=true",
              "-c",          "uploadpack.allowReachableSHA1InWant=true",
              "upload-pack", "--strict",
              repo->GitDir};
  cmd.in = cmd.out = base::Stdio::kPipe;
  cmd.err = base::Stdio::kInherit;
  auto started = base::Process::Start(cmd);
  if (!started.ok()) return refuse(started.error().message());
  std::unique_ptr<base::Process> proc = std::move(*started);
  // The session's end kills upload-pack wherever the transfer stands.
  base::Context::Registration onEnd = ctx_.OnDone([&proc] { (void)proc->Signal(SIGKILL); });

  std::thread feeder([&] {
    for (;;) {
      auto chunk = s->data.Recv(ctx_);
      if (!chunk.ok() || chunk->empty() || s->done.done()) break;
      if (base::WriteAllNoSigpipe(proc->stdin_fd(), *chunk)) break;
    }
    proc->CloseStdin();
  });

  std::string buf(kGitResponseChunk, '\0');
  for (;;) {
    ssize_t n = ::read(proc->stdout_fd(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    wire::GitStream m;
    m.set_id(s->id);
    m.set_from_server(true);
    m.set_data(buf.data(), static_cast<size_t>(n));
    if (sendBulk(transport::Kind::kGitStream, m)) {
      (void)proc->Signal(SIGKILL);
      break;
    }
  }
  (void)proc->Wait(base::Context::Background());
  onEnd.Reset();
  (void)sendBulk(transport::Kind::kGitStream, endFrame(s->id, true));
  dropServeStream(s->id);  // ends the feeder if it still waits
  feeder.join();
}

// Stale locks.

std::map<std::string, std::vector<std::string>> Engine::StaleGitLocks() {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [id, r] : roots_) {
    auto part = std::make_shared<std::map<std::string, std::vector<std::string>>>();
    r->call([r = r, part] {
      for (const auto& [rel, g] : r->gitRepos()) {
        if (!g.staleLocks.empty()) (*part)[r->repoAbs(rel)] = g.staleLocks;
      }
    });
    out.merge(*part);
  }
  return out;
}

}  // namespace velbrook::engine
