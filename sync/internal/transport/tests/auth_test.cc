#include "sync/internal/transport/auth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/crypto.h"
#include "base/encoding.h"

namespace velbrook::transport {
namespace {

Authenticator Auth(std::string device, std::string group, std::string secret) {
  Authenticator a;
  a.self = Identity{std::move(device), std::move(group), "hub", "", std::move(secret)};
  return a;
}

std::string FreshNonce() { return *base::RandomBytes(kNonceSize); }

TEST(Auth, MacsAndKeyMatchKnownValues) {
  std::string client_nonce, server_nonce;
  for (int i = 0; i < 16; i++) {
    client_nonce += static_cast<char>(i);
    server_nonce += static_cast<char>(16 + i);
  }
  EXPECT_EQ(base::HexEncode(pairMAC("pair-secret", client_nonce, "laptop-1")),
            "2c17848abbb43e529549cb722d152d5edb08518d5ea01f329a3703cbabe6013e");
  std::string key = sessionKey(client_nonce, server_nonce, "laptop-1", "hub-1");
  EXPECT_EQ(base::HexEncode(key),
            "a83f314c471ca50abe8dc6ea93014ae5c802fed21d8c9dae307f09edc539e2b5");
  // Over the id's 32-character text, not its 16 decoded bytes.
  EXPECT_EQ(base::HexEncode(sessionMAC(key, "00112233445566778899aabbccddeeff")),
            "9cc493e796fa98bb2fcd002563aeb0c64e9fed5eceef86f1856e43e612a02a34");
}

TEST(Auth, HelloCarriesIdentityAndMac) {
  Authenticator a = Auth("laptop-1", "g", "s3cret");
  a.self.role = "zuri";
  std::string nonce = FreshNonce();
  wire::Hello h = a.hello("bulk", nonce);
  EXPECT_EQ(h.protocol_version(), 1u);
  EXPECT_EQ(h.device_id(), "laptop-1");
  EXPECT_EQ(h.sync_group(), "g");
  EXPECT_EQ(h.role(), "zuri");
  EXPECT_EQ(h.lane(), "bulk");
  EXPECT_EQ(h.nonce(), nonce);
  EXPECT_EQ(h.pair_secret_mac(), base::HexEncode(pairMAC("s3cret", nonce, "laptop-1")));
  EXPECT_TRUE(h.session_id().empty() && h.session_mac().empty());
  EXPECT_TRUE(Auth("laptop-1", "g", "").hello("hot", nonce).pair_secret_mac().empty());
}

TEST(Auth, CheckOrderAndTexts) {
  auto verify_ok = [](const std::string&) -> base::Result<std::string> {
    return std::string("me");
  };
  auto verify_bad = [](const std::string&) -> base::Result<std::string> {
    return base::Error::New("bad token");
  };
  struct Case {
    std::string name;
    std::string server_secret;  // the checking side
    std::string client_secret;
    std::string client_group = "g";
    std::function<void(wire::Hello&)> edit = [](wire::Hello&) {};
    std::function<void(Authenticator&)> setup = [](Authenticator&) {};
    std::string want = "";  // empty: accepted
  } cases[] = {
      {.name = "accepted", .server_secret = "s", .client_secret = "s"},
      {.name = "upper-case hex mac",
       .server_secret = "s",
       .client_secret = "s",
       .edit =
           [](wire::Hello& h) {
             std::string m = h.pair_secret_mac();
             std::transform(m.begin(), m.end(), m.begin(), ::toupper);
             h.set_pair_secret_mac(m);
           }},
      {.name = "version first",
       .server_secret = "s",
       .client_secret = "x",
       .client_group = "other",
       .edit = [](wire::Hello& h) { h.set_protocol_version(2); },
       .want = "protocol version 2 != 1"},
      {.name = "group before mac",
       .server_secret = "s",
       .client_secret = "x",
       .client_group = "other",
       .want = "sync group mismatch"},
      {.name = "group with same secret",
       .server_secret = "s",
       .client_secret = "s",
       .client_group = "other",
       .want = "sync group mismatch"},
      {.name = "device not allowed",
       .server_secret = "s",
       .client_secret = "x",
       .setup = [](Authenticator& a) { a.allowed_devices = {"hub-2"}; },
       .want = "device laptop-1 not in sync group"},
      {.name = "allowed device",
       .server_secret = "s",
       .client_secret = "s",
       .setup = [](Authenticator& a) { a.allowed_devices = {"laptop-1"}; }},
      {.name = "wrong secret",
       .server_secret = "s",
       .client_secret = "t",
       .want = "pair secret mismatch"},
      {.name = "client without secret",
       .server_secret = "s",
       .client_secret = "",
       .want = "pair secret mismatch"},
      {.name = "mac not hex",
       .server_secret = "s",
       .client_secret = "s",
       .edit = [](wire::Hello& h) { h.set_pair_secret_mac(std::string(64, 'z')); },
       .want = "pair secret mismatch"},
      {.name = "mac truncated",
       .server_secret = "s",
       .client_secret = "s",
       .edit = [](wire::Hello& h) { h.set_pair_secret_mac(h.pair_secret_mac().substr(0, 62)); },
       .want = "pair secret mismatch"},
      {.name = "mac over another nonce",
       .server_secret = "s",
       .client_secret = "s",
       .edit = [](wire::Hello& h) { h.set_nonce(FreshNonce()); },
       .want = "pair secret mismatch"},
      {.name = "no secret, no verifier",
       .server_secret = "",
       .client_secret = "s",
       .want = "no authentication configured"},
      {.name = "jwt accepted",
       .server_secret = "",
       .client_secret = "",
       .setup = [&](Authenticator& a) { a.jwt_verify = verify_ok; }},
      {.name = "jwt refused",
       .server_secret = "",
       .client_secret = "",
       .setup = [&](Authenticator& a) { a.jwt_verify = verify_bad; },
       .want = "jwt: bad token"},
  };
  for (const auto& c : cases) {
    Authenticator server = Auth("hub-1", "g", c.server_secret);
    c.setup(server);
    wire::Hello h = Auth("laptop-1", c.client_group, c.client_secret).hello("hot", FreshNonce());
    c.edit(h);
    base::Error e = server.check(h);
    EXPECT_EQ(e ? e.message() : "", c.want) << c.name;
  }
}

TEST(Auth, ReplayedHelloIsRefused) {
  Authenticator server = Auth("hub-1", "g", "s");
  wire::Hello h = Auth("laptop-1", "g", "s").hello("hot", FreshNonce());
  EXPECT_FALSE(server.check(h));
  base::Error again = server.check(h);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.message(), "pair secret mismatch");
  // A copy shares the memory; a fresh nonce passes.
  Authenticator copy = server;
  EXPECT_TRUE(copy.check(h));
  EXPECT_FALSE(copy.check(Auth("laptop-1", "g", "s").hello("hot", FreshNonce())));
}

TEST(Auth, NonceMemoryForgetsTheOldestPastCapacity) {
  NonceMemory m(2);
  EXPECT_TRUE(m.Insert("a"));
  EXPECT_TRUE(m.Insert("b"));
  EXPECT_FALSE(m.Insert("a"));
  EXPECT_TRUE(m.Insert("c"));  // forgets "a"
  EXPECT_FALSE(m.Insert("b"));
  EXPECT_TRUE(m.Insert("a"));
}

}  // namespace
}  // namespace velbrook::transport
