#include "base/net.h"

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Conn> client, server;
};

Pair TcpPair() {
  Pair p;
  auto l = ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l.ok()) << l.error().message();
  p.listener = std::move(*l);
  auto c = DialTCP(Context::Background(), p.listener->address(), 5s);
  EXPECT_TRUE(c.ok()) << c.error().message();
  p.client = std::move(*c);
  auto s = p.listener->Accept();
  EXPECT_TRUE(s.ok()) << s.error().message();
  p.server = std::move(*s);
  return p;
}

std::string TempSocketPath() {
  auto dir = std::filesystem::temp_directory_path();
  return (dir / fmt::format("vbnet-{}-{}.sock", ::getpid(), std::rand())).string();
}

TEST(Net, TcpListenReportsPortAndConnsExchangeData) {
  Pair p = TcpPair();
  EXPECT_NE(p.listener->address(), "127.0.0.1:0");
  EXPECT_EQ(p.client->remote_address(), p.listener->address());
  EXPECT_EQ(p.server->remote_address(), p.client->local_address());
  EXPECT_TRUE(p.client->is_tcp());
  ASSERT_FALSE(p.client->SetNoDelay(false));
  EXPECT_EQ(*p.client->NoDelay(), false);
  ASSERT_FALSE(p.client->SetNoDelay(true));
  EXPECT_EQ(*p.client->NoDelay(), true);
  EXPECT_EQ(*p.client->KeepAlive(), Duration::zero());
  ASSERT_FALSE(p.client->SetKeepAlive(7s));
  EXPECT_EQ(*p.client->KeepAlive(), Duration(7s));

  ASSERT_FALSE(p.client->WriteAll("hello world"));
  char buf[11];
  ASSERT_FALSE(p.server->ReadFull(buf, sizeof buf));
  EXPECT_EQ(std::string(buf, sizeof buf), "hello world");

  // CloseWrite ends one direction only.
  ASSERT_FALSE(p.client->CloseWrite());
  EXPECT_TRUE(p.server->Read(buf, sizeof buf).error() == kEOF);
  ASSERT_FALSE(p.server->WriteAll("back"));
  ASSERT_FALSE(p.client->ReadFull(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "back");

  // The stream ending inside ReadFull.
  ASSERT_FALSE(p.server->WriteAll("ab"));
  p.server->Close();
  Error e = p.client->ReadFull(buf, 4);
  EXPECT_TRUE(e == kUnexpectedEOF && Is(e, kEOF)) << e.message();
  EXPECT_TRUE(p.client->ReadFull(buf, 1) == kEOF);
}

TEST(Net, DeadlinesReachBlockedCalls) {
  Pair p = TcpPair();
  char buf[1];
  // A read already blocked when the deadline is set from another thread.
  auto blocked = std::async(std::launch::async, [&] { return p.client->Read(buf, 1).error(); });
  std::this_thread::sleep_for(20ms);
  p.client->SetReadDeadline(Clock::now() + 30ms);
  EXPECT_TRUE(blocked.get() == kTimeout);
  // Passed deadlines fail at once; clearing it makes reads work again.
  p.client->SetReadDeadline(Clock::now() - 1s);
  EXPECT_TRUE(p.client->Read(buf, 1).error() == kTimeout);
  p.client->SetReadDeadline(std::nullopt);
  ASSERT_FALSE(p.server->WriteAll("x"));
  EXPECT_TRUE(p.client->Read(buf, 1).ok());

  // A write blocked on a full socket buffer: nobody reads on the other end.
  p.client->SetWriteDeadline(Clock::now() + 200ms);
  std::string chunk(1 << 20, 'z');
  Error werr;
  for (int i = 0; i < 1000 && !werr; i++) werr = p.client->WriteAll(chunk);
  EXPECT_TRUE(werr == kTimeout) << werr.message();
}

TEST(Net, CloseWakesBlockedCallsAndIsIdempotent) {
  Pair p = TcpPair();
  char buf[1];
  auto reader = std::async(std::launch::async, [&] { return p.client->Read(buf, 1).error(); });
  std::this_thread::sleep_for(20ms);
  p.client->Close();
  EXPECT_TRUE(reader.get() == kClosed);
  p.client->Close();
  EXPECT_TRUE(p.client->WriteAll("x") == kClosed);
  EXPECT_TRUE(p.client->Read(buf, 1).error() == kClosed);
  EXPECT_TRUE(p.client->CloseWrite() == kClosed);
  // The peer sees the end of the stream.
  EXPECT_TRUE(p.server->Read(buf, 1).error() == kEOF);

  auto acceptor = std::async(std::launch::async, [&] { return p.listener->Accept(); });
  std::this_thread::sleep_for(20ms);
  p.listener->Close();
  auto r = acceptor.get();
  EXPECT_TRUE(!r.ok() && r.error() == kClosed);
  p.listener->Close();
  auto again = DialTCP(Context::Background(), p.listener->address(), 5s);
  EXPECT_FALSE(again.ok());
}

TEST(Net, WriteToDeadPeerIsAnErrorNotASignal) {
  Pair p = TcpPair();
  p.server->Close();
  std::string chunk(64 << 10, 'x');
  Error e;
  for (int i = 0; i < 1000 && !e; i++) e = p.client->WriteAll(chunk);
  EXPECT_TRUE(e);
  EXPECT_FALSE(Is(e, kClosed));
}

TEST(Net, DialErrors) {
  // A port nobody listens on: take one and close it.
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string addr = (*l)->address();
  (*l)->Close();
  auto refused = DialTCP(Context::Background(), addr, 5s);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("dial tcp " + addr), std::string::npos);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto canceled = DialTCP(ctx, addr, 5s);
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(Is(canceled.error(), kCanceled));

  EXPECT_FALSE(DialTCP(Context::Background(), "127.0.0.1", 1s).ok());
  EXPECT_FALSE(ListenTCP("127.0.0.1:notaport").ok());
}

TEST(Net, AcceptOutlastsDescriptorExhaustion) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Queue a connection before the table fills.
  auto c = DialTCP(Context::Background(), (*l)->address(), 5s);
  ASSERT_TRUE(c.ok());
  // While the table is full only plain code runs: the sanitizers need descriptors of
  // their own for some checks, so the acceptor is started before and polls flags.
  std::atomic<bool> go = false, done = false;
  std::optional<Result<std::unique_ptr<Conn>>> accepted;
  std::thread acceptor([&] {
    while (!go) std::this_thread::sleep_for(1ms);
    accepted.emplace((*l)->Accept());
    done = true;
  });
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  fillers.reserve(low.rlim_cur);
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  int dup_errno = errno;
  go = true;
  std::this_thread::sleep_for(50ms);
  bool early = done;
  for (int fd : fillers) ::close(fd);
  acceptor.join();
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(dup_errno, EMFILE);
  EXPECT_FALSE(early);
  ASSERT_TRUE(accepted && accepted->ok()) << (accepted ? accepted->error().message() : "");
  ASSERT_FALSE((*c)->WriteAll("k"));
  char b;
  EXPECT_FALSE((**accepted)->ReadFull(&b, 1));
}

TEST(Net, UnixSocketsShareTheApi) {
  std::string path = TempSocketPath();
  auto l = ListenUnix(path);
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ((*l)->address(), path);
  EXPECT_FALSE(ListenUnix(path).ok());  // the path is taken

  auto c = DialUnix(Context::Background(), path, 5s);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE((*c)->is_tcp());
  EXPECT_EQ((*c)->remote_address(), path);
  ASSERT_FALSE((*c)->WriteAll("ping"));
  char buf[4];
  ASSERT_FALSE((*s)->ReadFull(buf, 4));
  (*s)->SetReadDeadline(Clock::now() + 20ms);
  EXPECT_TRUE((*s)->Read(buf, 1).error() == kTimeout);

  (*l)->Close();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(DialUnix(Context::Background(), path, 1s).ok());
  EXPECT_FALSE(ListenUnix(std::string(200, 'p')).ok());
}

// A private listener's socket file has its mode from the moment it exists: the child that
// makes it is traced and stopped at every system call, and the file is looked at each time.
TEST(Net, PrivateUnixSocketNeverAppearsWithAWiderMode) {
  std::string path = TempSocketPath();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::umask(022);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(2);
    ::raise(SIGSTOP);
    auto l = ListenUnixPrivate(path);
    ::_exit(l.ok() ? 0 : 3);
  }
  std::optional<mode_t> first;
  int status = 0;
  for (;;) {
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (!WIFSTOPPED(status)) break;
    struct stat st;
    if (!first && ::lstat(path.c_str(), &st) == 0) first = st.st_mode & 0777;
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
  }
  ::unlink(path.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "ptrace is not allowed here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 0600u);
}

TEST(Net, SplitHostPort) {
  struct Case {
    std::string in, host, port;
    bool ok;
  } cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", true},
      {"[::1]:7000", "::1", "7000", true},
      {":0", "", "0", true},
      {"host.example:ssh", "host.example", "ssh", true},
      {"nocolon", "", "", false},
      {"::1:80", "", "", false},
      {"[::1]", "", "", false},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.in);
  }
}

}  // namespace
}  // namespace base
