#include "tunneld/turn/stun.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace velbrook::turn {
namespace {

std::string Hex(std::string_view spaced) {
  std::string compact;
  for (char c : spaced) {
    if (c != ' ' && c != '\n') compact.push_back(c);
  }
  auto r = base::HexDecode(compact);
  EXPECT_TRUE(r.ok());
  return r.value_or(std::string());
}

// Published STUN test vectors: a request, IPv4 and IPv6 responses (short-term
// password) and a request with long-term credentials.
const std::string kRequest =
    Hex("000100582112a442b7e7a701bc34d686fa87dfae"
        "802200105354554e207465737420636c69656e74"
        "002400046e0001ff"
        "80290008932ff9b151263b36"
        "000600096576746a3a68367659202020"
        "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
        "80280004e57a3bcf");
const std::string kV4Response =
    Hex("0101003c2112a442b7e7a701bc34d686fa87dfae"
        "8022000b7465737420766563746f7220"
        "002000080001a147e112a643"
        "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
        "80280004c07d4c96");
const std::string kV6Response =
    Hex("010100482112a442b7e7a701bc34d686fa87dfae"
        "8022000b7465737420766563746f7220"
        "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
        "00080014a382954e4be67bf11784c97c8292c275bfe3ed41"
        "80280004c8fb0b4c");
const std::string kLongTerm =
    Hex("000100602112a44278ad3433c6ad72c029da412e"
        "00060012e3839ee38388e383aae38383e382afe382b90000"
        "0015001c662f2f3439396b39353464364f4c33346f4c39465354767936347341"
        "0014000b6578616d706c652e6f726700"
        "00080014f67024656dd64a3e02b8e0712e85c9a28ca89666");
constexpr std::string_view kShortTermPassword = "VOkJxbRl1RmTxUk/WvJxBt";

TEST(StunVectors, RequestIntegrityAndFingerprint) {
  auto m = Message::Parse(kRequest);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->method, Method::kBinding);
  EXPECT_EQ(m->cls, Class::kRequest);
  EXPECT_EQ(m->Text(attr::kUsername).value_or(""), "evtj:h6vY");
  EXPECT_TRUE(m->HasFingerprint());
  EXPECT_TRUE(m->CheckIntegrity(kShortTermPassword));
  EXPECT_FALSE(m->CheckIntegrity("wrong"));
}

TEST(StunVectors, XorMappedAddresses) {
  struct Case {
    const std::string* bytes;
    std::string want;
  } cases[] = {{&kV4Response, "192.0.2.1:32853"},
               {&kV6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}};
  for (const auto& c : cases) {
    auto m = Message::Parse(*c.bytes);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->cls, Class::kSuccess);
    EXPECT_TRUE(m->CheckIntegrity(kShortTermPassword));
    auto addr = m->XorAddress(attr::kXorMappedAddress);
    ASSERT_TRUE(addr.has_value());
    EXPECT_EQ(addr->ToString(), c.want);

    // Building the same attribute under the same transaction gives the same bytes.
    Builder b(Method::kBinding, Class::kSuccess, m->txid);
    b.AddXorAddress(attr::kXorMappedAddress, *addr);
    std::string built = b.Finish("", false);
    const Attribute* a = m->Find(attr::kXorMappedAddress);
    EXPECT_EQ(built.substr(kHeaderSize), c.bytes->substr(a->offset, 4 + a->value.size()));
  }
}

TEST(StunVectors, LongTermKey) {
  auto m = Message::Parse(kLongTerm);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Text(attr::kRealm).value_or(""), "example.org");
  EXPECT_EQ(m->Text(attr::kNonce).value_or(""), "f//499k954d6OL34oL9FSTvy64sA");
  std::string user(*m->Text(attr::kUsername));
  EXPECT_TRUE(m->CheckIntegrity(LongTermKey(user, "example.org", "TheMatrIX")));
  EXPECT_FALSE(m->CheckIntegrity(LongTermKey(user, "velbrook", "TheMatrIX")));
}

TEST(StunCodec, BuildParseRoundTrip) {
  std::string key = LongTermKey("u", "velbrook", "p");
  TransactionId id = NewTransactionId();
  Builder b(Method::kChannelBind, Class::kRequest, id);
  b.AddU32(attr::kChannelNumber, 0x40010000);
  b.AddXorAddress(attr::kXorPeerAddress, *Endpoint::Parse("127.0.0.1:5000"));
  b.Add(attr::kUsername, "u");
  b.AddError(438, "Stale Nonce");
  std::string raw = b.Finish(key, true);
  auto m = Message::Parse(raw);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->method, Method::kChannelBind);
  EXPECT_EQ(m->txid, id);
  EXPECT_EQ(m->U32(attr::kChannelNumber), 0x40010000u);
  EXPECT_EQ(m->XorAddress(attr::kXorPeerAddress)->ToString(), "127.0.0.1:5000");
  EXPECT_EQ(m->ErrorCode(), 438);
  EXPECT_TRUE(m->CheckIntegrity(key));
  EXPECT_FALSE(m->CheckIntegrity(LongTermKey("u", "velbrook", "q")));
}

TEST(StunCodec, MalformedDatagramsAreRejected) {
  std::string good = Builder(Method::kBinding, Class::kRequest, NewTransactionId())
                         .Add(attr::kSoftware, "x")
                         .Finish("", true);
  auto mutate = [&](auto f) {
    std::string s = good;
    f(s);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"short header", good.substr(0, 19)},
      {"wrong cookie", mutate([](std::string& s) { s[4] = 0; })},
      {"length past the datagram", mutate([](std::string& s) { s[3] = 0x40; })},
      {"attribute past the end", mutate([](std::string& s) { s[23] = 0x7f; })},
      {"bad fingerprint", mutate([](std::string& s) { s[s.size() - 1] ^= 1; })},
      {"truncated attribute header", good.substr(0, 22) + std::string(2, '\0')},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Message::Parse(c.bytes).ok()) << c.name;
  }
  EXPECT_FALSE(ParseChannelData(std::string("\x40\x00\x00\x08"
                                            "abc",
                                            7))
                   .has_value());
  EXPECT_FALSE(ParseChannelData(std::string("\x80\x00\x00\x00", 4)).has_value());
  // The parsed data is a view into the datagram, which must outlive it.
  const std::string datagram(
      "\x40\x01\x00\x03"
      "abcd",
      8);
  auto cd = ParseChannelData(datagram);
  ASSERT_TRUE(cd.has_value());
  EXPECT_EQ(cd->channel, 0x4001);
  EXPECT_EQ(cd->data, "abc");
}

TEST(StunCodec, EndpointText) {
  EXPECT_EQ(Endpoint::Parse("[::ffff:100.64.0.1]:3478")->ToString(), "100.64.0.1:3478");
  EXPECT_FALSE(Endpoint::Parse("1.2.3.4").has_value());
  EXPECT_FALSE(Endpoint::Parse("1.2.3.4:70000").has_value());
  EXPECT_FALSE(Endpoint::Parse("host:1").has_value());
}

}  // namespace
}  // namespace velbrook::turn
