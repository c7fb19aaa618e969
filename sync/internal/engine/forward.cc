// Port forwards: a listener on this machine's loopback interface per forwarded peer
// port, and the peer's side that connects to its own loopback service.
#include <algorithm>

#include "base/format.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/errors.h"
#include "sync/internal/engine/peer.h"
#include "sync/internal/engine/streams.h"

namespace velbrook::engine {

namespace {

std::shared_ptr<peer> findPeer(const Engine& e, std::string_view id) {
  for (auto& p : e.peerList()) {
    if (p->id() == id) return p;
  }
  return nullptr;
}

// Reads the connection and sends it to the peer; either side's end of reading ends the
// whole forwarded connection.
void pumpConn(peer& p, const fwdStream& s, base::Conn& conn, bool fromServer) {
  std::string buf(kForwardChunk, '\0');
  for (;;) {
    auto n = conn.Read(buf.data(), buf.size());
    if (!n.ok()) break;
    wire::ForwardData d;
    d.set_id(s.id);
    d.set_data(buf.data(), *n);
    d.set_from_server(fromServer);
    if (p.sendHot(transport::Kind::kForwardData, d)) return;
  }
  wire::ForwardData d;
  d.set_id(s.id);
  d.set_eof(true);
  d.set_from_server(fromServer);
  (void)p.sendHot(transport::Kind::kForwardData, d);
}

wire::ForwardData refusal(uint64_t id, std::string error) {
  wire::ForwardData d;
  d.set_id(id);
  d.set_eof(true);
  d.set_error(std::move(error));
  d.set_from_server(true);
  return d;
}

void removeFrom(std::mutex& mu, std::map<uint64_t, std::shared_ptr<fwdStream>>& table,
                const std::shared_ptr<fwdStream>& s) {
  std::lock_guard lock(mu);
  auto it = table.find(s->id);
  if (it != table.end() && it->second == s) table.erase(it);
}

// Stops f taking connections and closes the ones it carries.
void shut(Forward& f) {
  f.listener->Close();
  std::vector<std::shared_ptr<fwdStream>> open;
  {
    std::lock_guard lock(f.mu);
    f.stopped = true;
    for (auto& [id, s] : f.streams) open.push_back(s);
  }
  for (auto& s : open) s->close();
}

}  // namespace

std::shared_ptr<base::Conn> fwdStream::getConn() {
  std::lock_guard lock(cmu_);
  return conn_;
}

bool fwdStream::setConn(std::shared_ptr<base::Conn> c) {
  std::lock_guard lock(cmu_);
  if (closed_ || finishing_) return false;
  conn_ = std::move(c);
  return true;
}

void fwdStream::close() {
  std::shared_ptr<base::Conn> c;
  {
    std::lock_guard lock(cmu_);
    if (closed_) return;
    closed_ = true;
    c = conn_;
  }
  out_.Close();
  if (c) c->Close();
}

void fwdStream::finish() {
  bool writing;
  {
    std::lock_guard lock(cmu_);
    if (closed_ || finishing_) return;
    finishing_ = true;
    writing = conn_ != nullptr;
  }
  out_.Close();
  // The writer closes the connection once the queue is written.
  if (!writing) close();
}

void fwdStream::writer() {
  std::shared_ptr<base::Conn> c = getConn();
  bool failed = false;
  for (;;) {
    auto chunk = out_.Recv(base::Context::Background());
    if (!chunk.ok()) break;
    if (failed) continue;
    if (c->WriteAll(*chunk)) {
      failed = true;
      c->Close();
    }
  }
  close();
}

void streamOps::carry(Engine& e, const std::shared_ptr<Forward>& f,
                      std::shared_ptr<base::Conn> conn) {
  std::shared_ptr<peer> p = findPeer(e, f->Peer);
  if (!p) {
    conn->Close();
    return;
  }
  auto s = std::make_shared<fwdStream>(p->nextReq(), conn);
  peerStreams& ps = p->streams();
  bool ok;
  {
    std::lock_guard lock(ps.fwmu);
    ok = !ps.fwdClosed;
    if (ok) ps.fwdOut[s->id] = s;
  }
  if (ok) {
    std::lock_guard lock(f->mu);
    ok = !f->stopped;
    if (ok) {
      f->streams[s->id] = s;
      f->Conns = static_cast<int64_t>(f->streams.size());
    }
  }
  if (ok) {
    e.fwd_.tasks.Go([s] { s->writer(); });
    wire::ForwardOpen o;
    o.set_id(s->id);
    o.set_port(f->Port);
    if (!p->sendHot(transport::Kind::kForwardOpen, o)) pumpConn(*p, *s, *conn, false);
  }
  removeFrom(ps.fwmu, ps.fwdOut, s);
  {
    std::lock_guard lock(f->mu);
    auto it = f->streams.find(s->id);
    if (it != f->streams.end() && it->second == s) f->streams.erase(it);
    f->Conns = static_cast<int64_t>(f->streams.size());
  }
  s->close();
}

void streamOps::serveForward(const std::shared_ptr<peer>& p, const std::shared_ptr<fwdStream>& s,
                             uint32_t port) {
  peerStreams& ps = p->streams();
  auto c = base::DialTCP(p->ctx(), fmt::format("127.0.0.1:{}", port), kDialTimeout);
  if (!c.ok()) {
    (void)p->sendHot(transport::Kind::kForwardData, refusal(s->id, c.error().message()));
    removeFrom(ps.fwmu, ps.fwdIn, s);
    s->close();
    return;
  }
  std::shared_ptr<base::Conn> conn = std::move(*c);
  // A stream that ended while the dial ran takes no connection.
  if (s->setConn(conn)) {
    goPeerTask(*p->engine(), [s] { s->writer(); });
    pumpConn(*p, *s, *conn, true);
  } else {
    conn->Close();
  }
  removeFrom(ps.fwmu, ps.fwdIn, s);
  s->close();
}

void peer::onForwardOpen(const wire::ForwardOpen& o) {
  auto self = shared_from_this();
  const auto& allow = e_->forwardAllow();
  const uint32_t port = o.port();
  if (std::find(allow.begin(), allow.end(), port) == allow.end()) {
    streamOps::goPeerTask(*e_, [self, id = o.id(), port] {
      (void)self->sendHot(
          transport::Kind::kForwardData,
          refusal(id, fmt::format("port {} is not in this machine's forward allowlist", port)));
    });
    return;
  }
  auto s = std::make_shared<fwdStream>(o.id(), nullptr);
  bool taken;
  {
    std::lock_guard lock(streams_->fwmu);
    if (streams_->fwdClosed) return;
    taken = !streams_->fwdIn.emplace(o.id(), s).second;
  }
  if (taken) {
    // A live stream keeps its id; the new connection is refused.
    streamOps::goPeerTask(*e_, [self, id = o.id()] {
      (void)self->sendHot(transport::Kind::kForwardData,
                          refusal(id, fmt::format("request id {} is already in use", id)));
    });
    return;
  }
  streamOps::goPeerTask(*e_, [self, s, port] { streamOps::serveForward(self, s, port); });
}

void peer::onForwardData(const wire::ForwardData& d) {
  std::shared_ptr<fwdStream> s;
  {
    std::lock_guard lock(streams_->fwmu);
    auto& table = d.from_server() ? streams_->fwdOut : streams_->fwdIn;
    auto it = table.find(d.id());
    if (it == table.end()) return;
    s = it->second;
  }
  if (!d.error().empty()) {
    e_->log().Debug("forwarded connection refused", {{"id", d.id()}, {"err", d.error()}});
    s->close();
    return;
  }
  if (d.eof()) {
    s->finish();
    return;
  }
  if (!s->deliver(d.data())) s->close();
}

base::Result<std::shared_ptr<Forward>> Engine::StartForward(std::string_view peerID, uint32_t port,
                                                            int64_t localPort) {
  if (port == 0 || port > 65535) return base::Errorf("invalid port {}", port);
  if (localPort < 0 || localPort > 65535) return base::Errorf("invalid local port {}", localPort);
  std::shared_ptr<peer> p = findPeer(*this, peerID);
  if (!p) return kOffline;
  if (auto info = p->info()) {
    const auto& allow = info->forward_allow();
    if (std::find(allow.begin(), allow.end(), port) == allow.end()) {
      return base::Errorf("port {} is not in {}'s forward allowlist {}", port, peerID,
                          base::FormatList(allow));
    }
  }
  const std::string key = fmt::format("{}:{}", peerID, port);
  std::lock_guard lock(fwd_.fmu);
  if (fwd_.stopped) return kOffline;
  if (auto it = fwd_.forwards.find(key); it != fwd_.forwards.end()) return it->second;
  auto l = base::ListenTCP(fmt::format("127.0.0.1:{}", localPort == 0 ? port : localPort));
  if (!l.ok()) l = base::ListenTCP("127.0.0.1:0");
  if (!l.ok()) return l.error();
  auto f = std::make_shared<Forward>();
  f->Peer = std::string(peerID);
  f->Port = port;
  f->listener = std::move(*l);
  f->LocalAddr = f->listener->address();
  fwd_.forwards[key] = f;
  fwd_.tasks.Go([this, f] {
    for (;;) {
      auto c = f->listener->Accept();
      if (!c.ok()) return;
      std::shared_ptr<base::Conn> conn = std::move(*c);
      fwd_.tasks.Go([this, f, conn] { streamOps::carry(*this, f, conn); });
    }
  });
  log_.Info("port forward started", {{"peer", f->Peer}, {"port", port}, {"local", f->LocalAddr}});
  return f;
}

bool Engine::StopForward(std::string_view peerID, uint32_t port) {
  std::shared_ptr<Forward> f;
  {
    std::lock_guard lock(fwd_.fmu);
    auto it = fwd_.forwards.find(fmt::format("{}:{}", peerID, port));
    if (it == fwd_.forwards.end()) return false;
    f = it->second;
    fwd_.forwards.erase(it);
  }
  shut(*f);
  log_.Info("port forward stopped", {{"peer", f->Peer}, {"port", port}});
  return true;
}

std::vector<ForwardInfo> Engine::Forwards() {
  std::vector<ForwardInfo> out;
  {
    std::lock_guard lock(fwd_.fmu);
    for (const auto& [key, f] : fwd_.forwards) {
      std::lock_guard flock(f->mu);
      out.push_back({f->Peer, f->Port, f->LocalAddr, f->Conns});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ForwardInfo& a, const ForwardInfo& b) { return a.Port < b.Port; });
  return out;
}

void Engine::stopForwards() {
  std::vector<std::shared_ptr<Forward>> all;
  {
    std::lock_guard lock(fwd_.fmu);
    fwd_.stopped = true;
    for (auto& [key, f] : fwd_.forwards) all.push_back(f);
    fwd_.forwards.clear();
  }
  for (auto& f : all) shut(*f);
  fwd_.tasks.Wait();
}

}  // namespace velbrook::engine
