#include "sync/internal/engine/errors.h"
#include "sync/internal/engine/streams.h"
#include "sync/internal/engine/tests/streams_fixture.h"

namespace velbrook::engine {
namespace {

// A loopback TCP service; each accepted connection is handed to serve on a thread.
class Service {
 public:
  explicit Service(std::function<void(std::shared_ptr<base::Conn>)> serve) {
    auto l = base::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    l_ = std::move(*l);
    port = static_cast<uint32_t>(std::stoul(l_->address().substr(l_->address().rfind(':') + 1)));
    accept_ = std::thread([this, serve] {
      for (;;) {
        auto c = l_->Accept();
        if (!c.ok()) return;
        std::shared_ptr<base::Conn> conn = std::move(*c);
        {
          std::lock_guard lock(mu_);
          conns_.push_back(conn);
        }
        std::lock_guard lock(mu_);
        threads_.emplace_back([serve, conn] { serve(conn); });
      }
    });
  }
  ~Service() {
    l_->Close();
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Close();
    for (auto& t : threads_) t.join();
  }
  size_t accepted() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

  uint32_t port = 0;

 private:
  std::unique_ptr<base::Listener> l_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<base::Conn>> conns_;
  std::vector<std::thread> threads_;
};

void Echo(std::shared_ptr<base::Conn> c) {
  char buf[4096];
  for (;;) {
    auto n = c->Read(buf, sizeof buf);
    if (!n.ok() || c->WriteAll(std::string_view(buf, *n))) return;
  }
}

// Reads until the connection ends; the text read.
std::string ReadAll(base::Conn& c) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok()) return out;
    out.append(buf, *n);
  }
}

uint32_t FreePort() {
  auto l = base::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  std::string a = (*l)->address();
  return static_cast<uint32_t>(std::stoul(a.substr(a.rfind(':') + 1)));
}

std::unique_ptr<base::Conn> Dial(const std::string& addr) {
  auto c = base::DialTCP(base::Context::Background(), addr, 5s);
  EXPECT_TRUE(c.ok()) << c.error();
  return c.ok() ? std::move(*c) : nullptr;
}

class ForwardTest : public StreamsTest {
 protected:
  // An edge forwarding ports of a laptop that serves allow.
  void Pair(std::optional<std::vector<uint32_t>> allow) {
    Config sc = Base("laptop", "hub");
    sc.ForwardAllow = std::move(allow);
    server_ = &StartEngine(sc);
    client_ = &StartEngine(Base("edge", "zuri"));
    link_ = &Connect(*client_, "zuri", *server_, "hub");
  }
  int64_t Conns(uint32_t port) {
    for (const auto& f : client_->Forwards()) {
      if (f.Port == port) return f.Conns;
    }
    return -1;
  }

  Engine* server_ = nullptr;
  Engine* client_ = nullptr;
  Link* link_ = nullptr;
};

TEST_F(ForwardTest, CarriesBytesBothWays) {
  Service svc(Echo);
  Pair(std::vector<uint32_t>{svc.port});
  auto f = client_->StartForward("laptop", svc.port, 0);
  ASSERT_TRUE(f.ok()) << f.error();
  auto c = Dial((*f)->LocalAddr);
  ASSERT_TRUE(c);
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  std::thread writer([&] { EXPECT_FALSE(c->WriteAll(big)); });
  std::string got;
  char buf[65536];
  while (got.size() < big.size()) {
    auto n = c->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error();
    got.append(buf, *n);
  }
  writer.join();
  EXPECT_TRUE(got == big);
  EXPECT_EQ(Conns(svc.port), 1);
  c->Close();
  EXPECT_TRUE(WaitUntil([&] { return Conns(svc.port) == 0; }));
}

TEST_F(ForwardTest, ServiceOutputReachesTheClientBeforeItsClose) {
  std::string reply(4 << 20, '\0');
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>(i * 7);
  Service svc([&](std::shared_ptr<base::Conn> c) {
    (void)c->WriteAll(reply);
    c->Close();
  });
  Pair(std::vector<uint32_t>{svc.port});
  auto f = client_->StartForward("laptop", svc.port, 0);
  ASSERT_TRUE(f.ok()) << f.error();
  auto c = Dial((*f)->LocalAddr);
  std::string got = ReadAll(*c);
  EXPECT_EQ(got.size(), reply.size());
  EXPECT_TRUE(got == reply);
}

TEST_F(ForwardTest, EitherCloseEndsTheOther) {
  std::mutex mu;
  std::vector<std::shared_ptr<base::Conn>> served;
  std::atomic<int> ended = 0;
  Service svc([&](std::shared_ptr<base::Conn> c) {
    {
      std::lock_guard lock(mu);
      served.push_back(c);
    }
    ReadAll(*c);
    ++ended;
  });
  Pair(std::vector<uint32_t>{svc.port});
  auto f = client_->StartForward("laptop", svc.port, 0);
  ASSERT_TRUE(f.ok()) << f.error();

  // The client closes: the service's connection ends.
  auto c1 = Dial((*f)->LocalAddr);
  ASSERT_TRUE(WaitUntil([&] { return svc.accepted() == 1; }));
  c1->Close();
  EXPECT_TRUE(WaitUntil([&] { return ended == 1; }));

  // The service closes: the client reads the end.
  auto c2 = Dial((*f)->LocalAddr);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return served.size() == 2;
  }));
  {
    std::lock_guard lock(mu);
    served[1]->Close();
  }
  EXPECT_EQ(ReadAll(*c2), "");
  EXPECT_TRUE(WaitUntil([&] { return Conns(svc.port) == 0; }));
}

TEST_F(ForwardTest, UnreachableServiceClosesTheClient) {
  uint32_t dead = FreePort();
  Pair(std::vector<uint32_t>{dead});
  // Both engines share this machine: the local side must not take the dead port itself.
  auto f = client_->StartForward("laptop", dead, FreePort());
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_NE((*f)->LocalAddr, fmt::format("127.0.0.1:{}", dead));
  auto c = Dial((*f)->LocalAddr);
  EXPECT_EQ(ReadAll(*c), "");
  EXPECT_TRUE(WaitUntil([&] { return Count("forwarded connection refused") == 1; })) << Log();
  EXPECT_NE(Log().find("dial"), std::string::npos) << Log();
}

TEST_F(ForwardTest, AllowlistOnBothSides) {
  Service svc(Echo);
  Pair(std::nullopt);
  // The laptop announced [9222]: the edge refuses at once.
  auto f = client_->StartForward("laptop", 3000, 0);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "port 3000 is not in laptop's forward allowlist [9222]");
  EXPECT_TRUE(client_->Forwards().empty());

  // Without the laptop's information the laptop refuses each connection itself.
  wire::PeerInfo open;
  open.add_forward_allow(svc.port);
  link_->pa->replaceInfo(open);
  f = client_->StartForward("laptop", svc.port, 0);
  ASSERT_TRUE(f.ok()) << f.error();
  auto c = Dial((*f)->LocalAddr);
  EXPECT_EQ(ReadAll(*c), "");
  EXPECT_TRUE(WaitUntil([&] { return Count("forwarded connection refused") == 1; }));
  EXPECT_NE(Log().find(fmt::format("port {} is not in this machine's forward allowlist", svc.port)),
            std::string::npos)
      << Log();
  EXPECT_EQ(svc.accepted(), 0u);
}

TEST_F(ForwardTest, StartReturnsOneForwardPerPeerAndPort) {
  Pair(std::nullopt);
  auto a = client_->StartForward("laptop", 9222, 0);
  ASSERT_TRUE(a.ok()) << a.error();
  auto b = client_->StartForward("laptop", 9222, 12345);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(client_->Forwards().size(), 1u);
  EXPECT_EQ(Count("msg=\"port forward started\" peer=laptop port=9222 local=" + (*a)->LocalAddr),
            1u)
      << Log();

  EXPECT_TRUE(base::Is(client_->StartForward("nobody", 9222, 0).error(), kOffline));
  for (auto [port, local] :
       std::vector<std::pair<uint32_t, int64_t>>{{0, 0}, {65536, 0}, {9222, -1}, {9222, 65536}}) {
    EXPECT_FALSE(client_->StartForward("laptop", port, local).ok()) << port << " " << local;
  }
}

TEST_F(ForwardTest, LocalPortFallsBackWhenBusy) {
  uint32_t want = FreePort();
  Pair(std::vector<uint32_t>{want, 9222});
  auto f = client_->StartForward("laptop", want, 0);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ((*f)->LocalAddr, fmt::format("127.0.0.1:{}", want));

  // The same number is taken now; another free port is used and reported.
  auto g = client_->StartForward("laptop", 9222, want);
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_NE((*g)->LocalAddr, fmt::format("127.0.0.1:{}", want));
  EXPECT_TRUE((*g)->LocalAddr.starts_with("127.0.0.1:"));
  EXPECT_TRUE(Dial((*g)->LocalAddr));
}

TEST_F(ForwardTest, StopClosesEveryConnectionAndLogsOnce) {
  Service svc([](std::shared_ptr<base::Conn> c) { ReadAll(*c); });
  Pair(std::vector<uint32_t>{svc.port});
  EXPECT_FALSE(client_->StopForward("laptop", svc.port));
  auto f = client_->StartForward("laptop", svc.port, 0);
  ASSERT_TRUE(f.ok()) << f.error();
  auto c1 = Dial((*f)->LocalAddr);
  auto c2 = Dial((*f)->LocalAddr);
  ASSERT_TRUE(WaitUntil([&] { return Conns(svc.port) == 2 && svc.accepted() == 2; }));
  EXPECT_TRUE(client_->StopForward("laptop", svc.port));
  EXPECT_EQ(ReadAll(*c1), "");
  EXPECT_EQ(ReadAll(*c2), "");
  EXPECT_FALSE(client_->StopForward("laptop", svc.port));
  EXPECT_TRUE(client_->Forwards().empty());
  EXPECT_EQ(Count(fmt::format("msg=\"port forward stopped\" peer=laptop port={}", svc.port)), 1u);
  auto late = base::DialTCP(base::Context::Background(), (*f)->LocalAddr, 5s);
  EXPECT_FALSE(late.ok());
}

TEST_F(ForwardTest, ListIsSortedByPort) {
  Pair(std::vector<uint32_t>{9222, 3000, 5000});
  for (uint32_t port : {9222u, 5000u, 3000u})
    ASSERT_TRUE(client_->StartForward("laptop", port, 0).ok());
  std::vector<uint32_t> ports;
  for (const auto& f : client_->Forwards()) {
    ports.push_back(f.Port);
    EXPECT_EQ(f.Peer, "laptop");
    EXPECT_EQ(f.Conns, 0);
  }
  EXPECT_EQ(ports, (std::vector<uint32_t>{3000, 5000, 9222}));
}

TEST_F(ForwardTest, ForwardOutlivesTheSession) {
  Service svc(Echo);
  Pair(std::vector<uint32_t>{svc.port});
  auto f = client_->StartForward("laptop", svc.port, 0);
  ASSERT_TRUE(f.ok()) << f.error();
  auto c = Dial((*f)->LocalAddr);
  ASSERT_TRUE(WaitUntil([&] { return Conns(svc.port) == 1; }));
  link_->cut();
  EXPECT_EQ(ReadAll(*c), "");
  // While the laptop is away connections close at once; the forward stays.
  auto d = Dial((*f)->LocalAddr);
  EXPECT_EQ(ReadAll(*d), "");
  ASSERT_EQ(client_->Forwards().size(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return Conns(svc.port) == 0; }));

  // Reconnected under the same id, the forward works again.
  Link& again = Connect(*client_, "zuri", *server_, "hub");
  (void)again;
  auto e = Dial((*f)->LocalAddr);
  ASSERT_FALSE(e->WriteAll("ping"));
  char buf[4];
  ASSERT_FALSE(e->ReadFull(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "ping");
}

}  // namespace
}  // namespace velbrook::engine
