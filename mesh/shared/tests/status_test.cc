#include <gtest/gtest.h>

#include <regex>

#include "mesh/shared/dns_label.h"
#include "mesh/shared/tailscale_status.h"

namespace mesh {
namespace {

TailscaleStatus Decoded(const std::string& json) {
  auto s = TailscaleStatus::Decode(json);
  EXPECT_TRUE(s.ok()) << json << ": " << s.error();
  return s.ok() ? *s : TailscaleStatus{};
}

std::vector<std::optional<std::string>> HostNames(const TailscaleStatus& s) {
  std::vector<std::optional<std::string>> out;
  for (const auto& p : s.peers) out.push_back(p.hostName);
  return out;
}

TEST(TailscaleStatus, AbsentAndNullGiveTheDefaults) {
  for (const char* doc :
       {"{}", R"({"Version":null,"BackendState":null,"Self":null,"Peer":null})"}) {
    TailscaleStatus s = Decoded(doc);
    EXPECT_EQ(s.version, std::nullopt) << doc;
    EXPECT_EQ(s.backendState, "NoState") << doc;
    EXPECT_EQ(s.selfNode, std::nullopt) << doc;
    EXPECT_TRUE(s.peers.empty()) << doc;
  }
  TailscaleStatus s = Decoded(
      R"({"Self":{"ID":"n1","HostName":null,"DNSName":null,"OS":null,"TailscaleIPs":null,
          "Online":null,"Relay":null,"CurAddr":null,"Tags":null}})");
  ASSERT_TRUE(s.selfNode);
  EXPECT_EQ(*s.selfNode, (Node{.id = "n1"}));
}

TEST(TailscaleStatus, AWrongTypeAnywhereFailsTheWholeDecode) {
  for (const char* doc : {
           "",
           "not json",
           "null",
           "[]",
           R"({"Version":1})",
           R"({"BackendState":true})",
           R"({"Self":[]})",
           R"({"Self":{"Online":"true"}})",
           R"({"Self":{"ID":7}})",
           R"({"Self":{"TailscaleIPs":"100.64.0.1"}})",
           R"({"Peer":[]})",
           R"({"Peer":{"k":"node"}})",
           R"({"Peer":{"k":null}})",
           R"({"Peer":{"a":{"HostName":"ok"},"b":{"Tags":["tag:x",null]}}})",
           R"({"Peer":{"k":{"CurAddr":{}}}})",
       }) {
    EXPECT_FALSE(TailscaleStatus::Decode(doc).ok()) << doc;
  }
}

TEST(TailscaleStatus, PrivateDNSPeersGoOnlyOnAnExactTag) {
  TailscaleStatus s = Decoded(R"({
    "Self":{"ID":"self","Tags":["tag:velbrook-private-dns"]},
    "Peer":{
      "a":{"ID":"a","HostName":"a","Tags":["tag:ci","tag:velbrook-private-dns"]},
      "b":{"ID":"b","HostName":"b","Tags":["tag:Velbrook-Private-DNS"]},
      "c":{"ID":"c","HostName":"c","Tags":["tag:velbrook-private-dns-2"]},
      "d":{"ID":"d","HostName":"d","Tags":["tag:velbrook-private-dns"]},
      "e":{"ID":"e","HostName":"e"}}})");
  ASSERT_TRUE(s.selfNode);
  EXPECT_EQ(s.selfNode->id, "self");
  std::vector<std::string> ids;
  for (const auto& p : s.peers) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "e"}));
}

TEST(TailscaleStatus, PeersSortByHostNameAsText) {
  TailscaleStatus s = Decoded(R"({"Peer":{
      "1":{"HostName":"beta"},"2":{"HostName":"Alpha"},"3":{},"4":{"HostName":"alpha"}}})");
  EXPECT_EQ(HostNames(s),
            (std::vector<std::optional<std::string>>{std::nullopt, "Alpha", "alpha", "beta"}));
  // "e" + U+0301 sorts as the composed U+00E9, after "z"; byte order would put it first.
  s = Decoded(
      "{\"Peer\":{\"1\":{\"HostName\":\"Caf\xc3\xa9x\"},\"2\":{\"HostName\":\"Cafe\xcc\x81\"},"
      "\"3\":{\"HostName\":\"Cafez\"}}}");
  EXPECT_EQ(HostNames(s),
            (std::vector<std::optional<std::string>>{"Cafez", "Cafe\xcc\x81", "Caf\xc3\xa9x"}));
}

TEST(TailscaleStatus, AMissingIDIsAFreshUUIDAndNodesCompareAllNineFields) {
  const std::string doc = R"({"Peer":{"k":{"HostName":"nas"}}})";
  TailscaleStatus first = Decoded(doc), second = Decoded(doc);
  ASSERT_EQ(first.peers.size(), 1u);
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  EXPECT_TRUE(std::regex_match(first.peers[0].id, uuid)) << first.peers[0].id;
  EXPECT_NE(first.peers[0].id, second.peers[0].id);
  EXPECT_NE(first, second);

  const Node base{"n",  "h",   "h.ts.net.",   "linux",  {"100.64.0.1"},
                  true, "fra", "192.0.2.1:1", {"tag:a"}};
  std::vector<Node> changed(10, base);
  changed[0].id = "m";
  changed[1].hostName = "";  // "" is not none
  changed[2].dnsName = std::nullopt;
  changed[3].os = "macOS";
  changed[4].tailscaleIPs.push_back("fd7a::1");
  changed[5].online = false;
  changed[6].relay = "";
  changed[7].curAddr = std::nullopt;
  changed[8].tags.clear();
  changed[9].hostName = std::nullopt;
  for (size_t i = 0; i < changed.size(); ++i) EXPECT_NE(changed[i], base) << i;
  EXPECT_NE(changed[1], changed[9]);
  EXPECT_EQ(Node(base), base);
}

TEST(TailscaleStatus, MembersNotReadChangeNothing) {
  const std::string plain =
      R"({"Version":"1.102.2","BackendState":"Running","Self":{"ID":"s","HostName":"studio"},
          "Peer":{"k":{"ID":"p","HostName":"nas","TailscaleIPs":["100.64.0.4"],"Online":true}}})";
  const std::string extra =
      R"({"Version":"1.102.2","BackendState":"Running","TUN":true,"Health":["x"],
          "Self":{"ID":"s","HostName":"studio","Capabilities":{"a":1},"Online":null},
          "Peer":{"k":{"ID":"p","HostName":"nas","TailscaleIPs":["100.64.0.4"],"Online":true,
                       "PublicKey":"nodekey:1","RxBytes":12}}, "User":{"1":{}}})";
  TailscaleStatus s = Decoded(plain);
  EXPECT_EQ(s, Decoded(extra));
  EXPECT_EQ(s.version, "1.102.2");
  EXPECT_EQ(s.backendState, "Running");
  ASSERT_EQ(s.peers.size(), 1u);
  EXPECT_TRUE(s.peers[0].online);
}

TEST(TailscaleStatus, DerivedTexts) {
  struct IPCase {
    std::vector<std::string> ips;
    std::optional<std::string> primary;
  };
  for (const auto& c :
       std::vector<IPCase>{{{"fd7a:115c::1", "100.64.0.1", "100.64.0.2"}, "100.64.0.1"},
                           {{"fd7a:115c::1"}, std::nullopt},
                           {{}, std::nullopt}}) {
    EXPECT_EQ(Node{.tailscaleIPs = c.ips}.PrimaryIPv4(), c.primary) << c.ips.size();
  }
  struct DNSCase {
    std::optional<std::string> dns, magic;
  };
  for (const auto& c : std::vector<DNSCase>{{"studio.mesh.ts.net.", "studio.mesh.ts.net"},
                                            {"studio.mesh.ts.net", "studio.mesh.ts.net"},
                                            {"studio..", "studio."},
                                            {".", ""},
                                            {"", std::nullopt},
                                            {std::nullopt, std::nullopt}}) {
    EXPECT_EQ(Node{.dnsName = c.dns}.MagicDNSName(), c.magic) << c.dns.value_or("<none>");
  }
  struct LinkCase {
    std::optional<std::string> cur, relay;
    bool online;
    std::string want;
  };
  for (const auto& c : std::vector<LinkCase>{
           {"", "fra", false, "relay fra"},
           {"192.0.2.7:41641", "fra", true, "direct 192.0.2.7:41641"},
           {std::nullopt, std::nullopt, true, "connecting\xe2\x80\xa6"},
           {"", "", true, "connecting\xe2\x80\xa6"},
           {std::nullopt, "", false, "offline"},
       }) {
    Node n{.online = c.online, .relay = c.relay, .curAddr = c.cur};
    EXPECT_EQ(n.ConnectionDescription(), c.want);
  }
}

TEST(SanitizedDNSLabel, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Lab's MacBook Air", "lab-s-macbook-air"},
      {"Mac mini (2)", "mac-mini-2"},
      {"---Studio---", "studio"},
      {"   ", "velbrook-mac"},
      {"!?.,;", "velbrook-mac"},
      {"", "velbrook-mac"},
      {"B\xc3\xbcro-Mac", "b-ro-mac"},  // precomposed U+00FC
      {"Bu\xcc\x88ro", "b-ro"},         // "u" + U+0308 composes to U+00FC
      {"MAC_2024", "mac-2024"},
      {"Mac 1\xe2\x83\xa3", "mac-1\xe2\x83\xa3"},  // "1" + U+20E3 stays one character
      {"a9\xe2\x83\xa3z", "a-z"},                  // "9" + U+20E3 sorts after "9"
      {"az\xcc\x88"
       "b",
       "a-b"},  // so does "z" + U+0308
      {"ab\xcc\x88"
       "c",
       "ab\xcc\x88"
       "c"},                      // "b" + U+0308 has no precomposed form
      {"\xc4\xb0", "i\xcc\x87"},  // U+0130 lower-cases to "i" + U+0307
      {"caf\xc3\xa9 \xe2\x80\x94 bar", "caf-bar"},
      {std::string(100, 'A'), std::string(100, 'a')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizedDNSLabel(in), want) << in;
}

}  // namespace
}  // namespace mesh
