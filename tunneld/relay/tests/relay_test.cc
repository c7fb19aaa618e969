#include "tunneld/relay/relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tunneld/tests/testutil.h"

namespace velbrook::relay {
namespace {

using namespace std::chrono_literals;

// A connected loopback pair.
struct Pair {
  std::unique_ptr<base::Conn> near, far;
};

Pair Connect() {
  auto ln = base::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(ln.ok());
  std::unique_ptr<base::Conn> far;
  std::thread t([&] { far = std::move((*ln)->Accept()).value(); });
  auto near = base::DialTCP(base::Context::Background(), (*ln)->address(), 10s);
  t.join();
  EXPECT_TRUE(near.ok());
  return {std::move(*near), std::move(far)};
}

// What c gives until its end, within 30 s.
std::string ReadToEnd(base::Conn& c) {
  c.SetReadDeadline(base::Clock::now() + 30s);
  return tunneld::testing::ReadToEnd(c);
}

// client <-> [a relay b] <-> server
struct Fixture {
  Pair client = Connect(), server = Connect();
  std::thread relay;
  void Start(EndMode mode, std::string_view to_b = {}, std::string_view to_a = {}) {
    relay = std::thread([=, this] { Relay(*client.far, *server.near, mode, to_b, to_a); });
  }
  ~Fixture() {
    client.near->Close();
    server.far->Close();
    relay.join();
  }
};

TEST(RelayTest, CarriesBufferedBytesFirstThenBothWays) {
  Fixture f;
  f.Start(EndMode::kCloseBoth, "early-", "hello-");
  ASSERT_FALSE(f.client.near->WriteAll("ping"));
  ASSERT_FALSE(f.server.far->WriteAll("pong"));
  char buf[10] = {};
  ASSERT_FALSE(f.server.far->ReadFull(buf, 10));
  EXPECT_EQ(std::string(buf, 10), "early-ping");
  ASSERT_FALSE(f.client.near->ReadFull(buf, 10));
  EXPECT_EQ(std::string(buf, 10), "hello-pong");
}

TEST(RelayTest, CloseBothEndsBothDirectionsAtFirstEnd) {
  Fixture f;
  f.Start(EndMode::kCloseBoth);
  ASSERT_FALSE(f.client.near->WriteAll("last"));
  ASSERT_FALSE(f.client.near->CloseWrite());
  EXPECT_EQ(ReadToEnd(*f.server.far), "last");
  // The server's direction was open, yet the client sees its end too.
  EXPECT_EQ(ReadToEnd(*f.client.near), "");
}

TEST(RelayTest, HalfCloseKeepsTheOtherDirection) {
  Fixture f;
  f.Start(EndMode::kHalfClose);
  ASSERT_FALSE(f.client.near->WriteAll("request"));
  ASSERT_FALSE(f.client.near->CloseWrite());
  EXPECT_EQ(ReadToEnd(*f.server.far), "request");
  ASSERT_FALSE(f.server.far->WriteAll("reply"));
  ASSERT_FALSE(f.server.far->CloseWrite());
  EXPECT_EQ(ReadToEnd(*f.client.near), "reply");
}

}  // namespace
}  // namespace velbrook::relay
