#include "sync/internal/transport/session.h"

#include <map>
#include <optional>
#include <variant>

#include "base/actor.h"
#include "base/crypto.h"
#include "base/encoding.h"

namespace velbrook::transport {

namespace {

base::Result<std::string> Nonce() { return base::RandomBytes(kNonceSize); }

// Receives one frame under a read deadline of now + timeout, cleared afterwards.
base::Result<Received> RecvWithin(Conn& c, base::Duration timeout) {
  c.socket().SetReadDeadline(base::Clock::now() + timeout);
  auto f = c.Recv();
  c.socket().SetReadDeadline(std::nullopt);
  return f;
}

// Receives a frame that must be a Hello; absent for anything else.
std::optional<wire::Hello> RecvHello(Conn& c, base::Duration timeout) {
  auto f = RecvWithin(c, timeout);
  if (!f.ok() || f->kind != Kind::kHello) return std::nullopt;
  return Decode<wire::Hello>(f->payload);
}

// Closes the registered sockets when ctx ends, until Reset; a closed lane fails its
// blocked call, and the caller then reports ctx's error.
class CloseOnDone {
 public:
  explicit CloseOnDone(const base::Context& ctx) : ctx_(ctx) {}
  void Add(base::Conn* c) {
    regs_[n_++] = ctx_.OnDone([c] { c->Close(); });
  }
  void Reset() {
    for (auto& r : regs_) r.Reset();
  }

 private:
  const base::Context& ctx_;
  base::Context::Registration regs_[2];
  int n_ = 0;
};

}  // namespace

void setTCP(base::Conn& c) {
  if (!c.is_tcp()) return;
  // Option failures leave a working lane; nothing to act on.
  (void)c.SetNoDelay(true);
  (void)c.SetKeepAlive(std::chrono::seconds(10));
}

// --- client ---

base::Result<Session> Dial(const base::Context& ctx, std::string_view hot_address,
                           std::string_view bulk_address, const Authenticator& auth,
                           base::Duration timeout) {
  Session s;
  CloseOnDone guard(ctx);  // released before the lanes in s
  // A failed step after ctx ended reports ctx's end rather than the closed lane.
  auto fail = [&](base::Error e) -> base::Error {
    if (base::Error ce = ctx.err()) return base::Wrap(ce, "dial");
    return e;
  };

  VB_ASSIGN_OR_RETURN(auto hot_sock, base::DialTCP(ctx, hot_address, timeout));
  setTCP(*hot_sock);
  guard.Add(hot_sock.get());
  s.hot = std::make_unique<Conn>(std::move(hot_sock));

  VB_ASSIGN_OR_RETURN(std::string client_nonce, Nonce());
  if (base::Error e = s.hot->Send(Kind::kHello, auth.hello("hot", client_nonce))) return fail(e);
  auto reply = RecvWithin(*s.hot, timeout);
  if (!reply.ok()) return fail(reply.error());
  if (reply->kind != Kind::kHello) {
    return base::Errorf("expected hello, got {}", static_cast<int>(reply->kind));
  }
  auto decoded = Decode<wire::Hello>(reply->payload);
  if (!decoded) return base::Errorf("server hello: bad payload");
  const wire::Hello& server = *decoded;
  if (base::Error e = auth.check(server)) return base::Wrap(e, "server auth");
  std::string key =
      sessionKey(client_nonce, server.nonce(), auth.self.device_id, server.device_id());

  auto bulk_sock = base::DialTCP(ctx, bulk_address, timeout);
  if (!bulk_sock.ok()) return bulk_sock.error();
  guard.Add(bulk_sock->get());
  s.bulk = std::make_unique<Conn>(std::move(*bulk_sock));

  VB_ASSIGN_OR_RETURN(std::string bulk_nonce, Nonce());
  wire::Hello bh = auth.hello("bulk", bulk_nonce);
  bh.set_session_id(server.session_id());
  bh.set_session_mac(sessionMAC(key, server.session_id()));
  if (base::Error e = s.bulk->Send(Kind::kHello, bh)) return fail(e);
  auto bulk_reply = RecvWithin(*s.bulk, timeout);
  if (!bulk_reply.ok()) return fail(bulk_reply.error());
  if (bulk_reply->kind != Kind::kHello) {
    return base::Errorf("bulk: expected hello, got {}", static_cast<int>(bulk_reply->kind));
  }
  guard.Reset();
  // A cancel that raced the last step may have closed a lane.
  if (base::Error ce = ctx.err()) return base::Wrap(ce, "dial");
  s.key = std::move(key);
  s.peer = Peer{server.device_id(), server.role(), server.session_id()};
  return s;
}

// --- server ---

struct Listener::PendingHot {
  std::unique_ptr<Conn> conn;
  Peer peer;
  std::string key;
  wire::Hello reply;  // the server's hot Hello, sent once the entry is in the table
};

struct Listener::BulkHello {
  std::unique_ptr<Conn> conn;
  wire::Hello h;
};

struct Listener::Event {
  std::variant<PendingHot, BulkHello> v;
};

Listener::Listener(std::unique_ptr<base::Listener> hot, std::unique_ptr<base::Listener> bulk,
                   Authenticator auth, ServerTimeouts timeouts)
    : hot_(std::move(hot)), bulk_(std::move(bulk)), auth_(std::move(auth)), timeouts_(timeouts) {}

Listener::~Listener() { Close(); }

std::pair<std::string, std::string> Listener::Addrs() const {
  return {hot_->address(), bulk_->address()};
}

void Listener::Close() {
  hot_->Close();
  bulk_->Close();
}

base::Result<std::unique_ptr<Listener>> Listen(std::string_view hot_address,
                                               std::string_view bulk_address, Authenticator auth,
                                               ServerTimeouts timeouts) {
  VB_ASSIGN_OR_RETURN(auto hot, base::ListenTCP(hot_address));
  VB_ASSIGN_OR_RETURN(auto bulk, base::ListenTCP(bulk_address));
  return std::make_unique<Listener>(std::move(hot), std::move(bulk), std::move(auth), timeouts);
}

void Listener::handshakeHot(const base::Context& ctx, std::unique_ptr<base::Conn> c,
                            base::Channel<Event>& events) {
  // Every failure returns, closing the lane without a word to the client.
  setTCP(*c);
  auto conn = std::make_unique<Conn>(std::move(c));
  CloseOnDone guard(ctx);  // released before conn
  guard.Add(&conn->socket());
  auto client = RecvHello(*conn, timeouts_.handshake);
  if (!client || auth_.check(*client)) return;
  auto server_nonce = Nonce();
  auto id = base::RandomBytes(16);
  if (!server_nonce.ok() || !id.ok()) return;
  std::string session_id = base::HexEncode(*id);
  wire::Hello reply = auth_.hello("hot", *server_nonce);
  reply.set_session_id(session_id);
  PendingHot p{
      std::move(conn), Peer{client->device_id(), client->role(), session_id},
      sessionKey(client->nonce(), *server_nonce, client->device_id(), auth_.self.device_id),
      std::move(reply)};
  guard.Reset();
  // The Serve loop sends the reply after filing the entry, so that a bulk lane can never
  // arrive before its pending entry. Fails only once ctx has ended; the lane is then
  // closed with the event.
  (void)events.Send(ctx, Event{std::move(p)});
}

void Listener::receiveBulk(const base::Context& ctx, std::unique_ptr<base::Conn> c,
                           base::Channel<Event>& events) {
  auto conn = std::make_unique<Conn>(std::move(c));
  CloseOnDone guard(ctx);  // released before conn
  guard.Add(&conn->socket());
  auto h = RecvHello(*conn, timeouts_.handshake);
  if (!h) return;
  guard.Reset();
  (void)events.Send(ctx, Event{BulkHello{std::move(conn), std::move(*h)}});
}

void Listener::Serve(const base::Context& ctx) {
  // One queue for both kinds of handshake result, read only by the loop below.
  base::Channel<Event> events(2 * kQueueCapacity);
  struct Entry {
    PendingHot p;
    base::Clock::time_point expires;
  };
  std::map<std::string, Entry> pending;
  base::TaskGroup tasks;
  auto accept_loop = [&](base::Listener& l, bool hot) {
    for (;;) {
      auto c = l.Accept();  // fails only once closed
      if (!c.ok()) return;
      auto sock = std::make_shared<std::unique_ptr<base::Conn>>(std::move(*c));
      tasks.Go([this, &ctx, &events, sock, hot] {
        if (hot) {
          handshakeHot(ctx, std::move(*sock), events);
        } else {
          receiveBulk(ctx, std::move(*sock), events);
        }
      });
    }
  };
  auto stop = ctx.OnDone([this] { Close(); });
  tasks.Go([&] { accept_loop(*hot_, true); });
  tasks.Go([&] { accept_loop(*bulk_, false); });

  while (!ctx.done()) {
    std::optional<base::Clock::time_point> next;
    for (auto& [id, e] : pending) {
      if (!next || e.expires < *next) next = e.expires;
    }
    base::Result<Event> ev = base::kChannelClosed;
    if (next) {
      auto [wait, cancel] = base::WithDeadline(ctx, *next);
      ev = events.Recv(wait);
      cancel();
    } else {
      ev = events.Recv(ctx);
    }
    // Expired hot lanes are closed as they leave the table.
    auto now = base::Clock::now();
    std::erase_if(pending, [&](const auto& kv) { return kv.second.expires <= now; });
    if (!ev.ok() || ctx.done()) continue;

    if (auto* p = std::get_if<PendingHot>(&ev->v)) {
      std::string id = p->peer.session_id;
      auto [it, fresh] =
          pending.insert_or_assign(id, Entry{std::move(*p), now + timeouts_.pending});
      // A failed reply closes the lane silently, like any handshake failure.
      if (it->second.p.conn->Send(Kind::kHello, it->second.p.reply)) pending.erase(it);
      continue;
    }
    auto& b = std::get<BulkHello>(ev->v);
    auto it = pending.find(b.h.session_id());
    if (it == pending.end() ||
        !base::ConstantTimeEqual(sessionMAC(it->second.p.key, b.h.session_id()),
                                 b.h.session_mac())) {
      continue;  // b's lane closes; the pending entry stays
    }
    PendingHot entry = std::move(it->second.p);
    pending.erase(it);
    wire::Hello reply;
    reply.set_protocol_version(kProtocolVersion);
    reply.set_device_id(auth_.self.device_id);
    reply.set_session_id(entry.peer.session_id);
    reply.set_lane("bulk");
    if (b.conn->Send(Kind::kHello, reply)) continue;  // both lanes close
    (void)sessions_.Send(ctx, Session{std::move(entry.conn), std::move(b.conn),
                                      std::move(entry.peer), std::move(entry.key)});
  }
  // The handshake tasks see ctx's end; the accept loops end once the listeners close.
  Close();
  tasks.Wait();
  while (events.TryRecv()) {
  }
  pending.clear();
}

}  // namespace velbrook::transport
