// transport_peer listen|dial: two processes open a peer session over TCP and trade a
// Ping/Pong on the hot lane and a ContentData on the bulk lane. The pair secret comes
// from TRANSPORT_PEER_SECRET. Exit status 0 on success, 1 on any failure, 2 on usage.
#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "base/options.h"
#include "sync/internal/transport/session.h"

namespace velbrook::transport {
namespace {

using namespace std::chrono_literals;

int Fail(std::string_view what, const base::Error& e) {
  fmt::print(stderr, "{}: {}\n", what, e);
  return 1;
}

void PrintSession(const Session& s) {
  fmt::print("session peer={} role={} id={}\n", s.peer.device_id, s.peer.role, s.peer.session_id);
  std::fflush(stdout);
}

base::Result<Received> Expect(Conn& c, Kind kind, base::Duration timeout) {
  c.socket().SetReadDeadline(base::Clock::now() + timeout);
  VB_ASSIGN_OR_RETURN(Received f, c.Recv());
  c.socket().SetReadDeadline(std::nullopt);
  if (f.kind != kind) {
    return base::Errorf("expected kind {}, got {}", static_cast<int>(kind),
                        static_cast<int>(f.kind));
  }
  return f;
}

int Listen(const Authenticator& auth, const std::string& hot, const std::string& bulk,
           base::Duration timeout) {
  auto l = transport::Listen(hot, bulk, auth);
  if (!l.ok()) return Fail("listen", l.error());
  auto [hot_addr, bulk_addr] = (*l)->Addrs();
  fmt::print("listening hot={} bulk={}\n", hot_addr, bulk_addr);
  std::fflush(stdout);

  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  std::thread serving([&, ctx = ctx] { (*l)->Serve(ctx); });
  auto [wait, cancel_wait] = base::WithTimeout(base::Context::Background(), timeout);
  auto s = (*l)->Sessions().Recv(wait);
  cancel_wait();
  stop();
  serving.join();
  if (!s.ok()) return Fail("session", s.error());
  PrintSession(*s);

  auto ping = Expect(*s->hot, Kind::kPing, timeout);
  if (!ping.ok()) return Fail("hot", ping.error());
  wire::Ping p;
  p.ParseFromString(ping->payload);
  wire::Pong pong;
  pong.set_sent_ns(p.sent_ns());
  if (base::Error e = s->hot->Send(Kind::kPong, pong)) return Fail("hot", e);

  auto data = Expect(*s->bulk, Kind::kContentData, timeout);
  if (!data.ok()) return Fail("bulk", data.error());
  wire::ContentData cd;
  cd.ParseFromString(data->payload);
  fmt::print("content id={} bytes={}\n", cd.id(), cd.data().size());
  std::fflush(stdout);
  cd.set_last(true);
  if (base::Error e = s->bulk->Send(Kind::kContentData, cd)) return Fail("bulk", e);
  // Wait for the dialer to finish reading and close.
  s->hot->socket().SetReadDeadline(base::Clock::now() + timeout);
  (void)s->hot->Recv();
  return 0;
}

int Dial(const Authenticator& auth, const std::string& hot, const std::string& bulk,
         base::Duration timeout) {
  auto s = transport::Dial(base::Context::Background(), hot, bulk, auth, timeout);
  if (!s.ok()) return Fail("dial", s.error());
  PrintSession(*s);

  auto start = base::Clock::now();
  wire::Ping ping;
  ping.set_sent_ns(start.time_since_epoch().count());
  if (base::Error e = s->hot->Send(Kind::kPing, ping)) return Fail("hot", e);
  auto pong = Expect(*s->hot, Kind::kPong, timeout);
  if (!pong.ok()) return Fail("hot", pong.error());
  wire::Pong p;
  if (!p.ParseFromString(pong->payload) || p.sent_ns() != ping.sent_ns()) {
    return Fail("hot", base::Errorf("pong does not answer the ping"));
  }
  auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(base::Clock::now() - start);
  fmt::print("pong rtt={}us\n", rtt.count());

  wire::ContentData cd;
  cd.set_id(1);
  cd.set_data(std::string(100000, 'v'));
  if (base::Error e = s->bulk->Send(Kind::kContentData, cd)) return Fail("bulk", e);
  auto back = Expect(*s->bulk, Kind::kContentData, timeout);
  if (!back.ok()) return Fail("bulk", back.error());
  wire::ContentData echo;
  if (!echo.ParseFromString(back->payload) || echo.data() != cd.data() || !echo.last()) {
    return Fail("bulk", base::Errorf("content does not match"));
  }
  fmt::print("content id={} bytes={}\n", echo.id(), echo.data().size());
  return 0;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || (args[0] != "listen" && args[0] != "dial")) {
    fmt::print(stderr, "usage: transport_peer listen|dial [options]\n");
    return 2;
  }
  bool listen = args[0] == "listen";
  base::FlagSet flags(fmt::format("transport_peer {}", args[0]));
  std::string hot, bulk, device, group;
  std::chrono::nanoseconds timeout;
  flags.String(&hot, "hot", listen ? "127.0.0.1:0" : "", "hot lane `address`");
  flags.String(&bulk, "bulk", listen ? "127.0.0.1:0" : "", "bulk lane `address`");
  flags.String(&device, "device", listen ? "hub-1" : "laptop-1", "this device's id");
  flags.String(&group, "group", "demo", "sync group");
  flags.Duration(&timeout, "timeout", 30s, "bound on each wait");
  if (flags.Parse({args.begin() + 1, args.end()})) return 2;

  const char* secret = std::getenv("TRANSPORT_PEER_SECRET");
  Authenticator auth;
  auth.self = Identity{device, group, listen ? "hub" : "zuri", "", secret ? secret : ""};
  return listen ? Listen(auth, hot, bulk, timeout) : Dial(auth, hot, bulk, timeout);
}

}  // namespace
}  // namespace velbrook::transport

int main(int argc, char** argv) { return velbrook::transport::Main(argc, argv); }
