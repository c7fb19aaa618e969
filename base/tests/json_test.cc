#include "base/json.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace {

struct Peer {
  std::string device;
  int64_t lag = 0;
  std::optional<bool> has_display;
  std::string mac;  // raw bytes
};

void to_json(base::Json& j, const Peer& p) {
  j = base::Json::object();
  j["device"] = p.device;
  j["lag"] = p.lag;
  base::SetOptional(j, "has_display", p.has_display);
  j["mac"] = base::JsonBytes(p.mac);
}

void from_json(const base::Json& j, Peer& p) {
  j.at("device").get_to(p.device);
  j.at("lag").get_to(p.lag);
}

TEST(JsonWrite, RecordOrderAndSortedMaps) {
  std::unordered_map<std::string, int> counts = {{"zeta", 1}, {"alpha", 2}, {"mid", 3}};
  base::Json doc = base::Json::object();
  doc["z_first"] = base::Json(Peer{"dev", 3, std::nullopt, std::string("\x00\xff", 2)});
  doc["a_second"] = base::SortedObject(counts);
  doc["empty"] = base::SortedObject(std::map<std::string, int>{});
  doc["with_display"] = base::Json(Peer{"d", 0, false, ""});
  EXPECT_EQ(base::WriteJson(doc),
            R"({"z_first":{"device":"dev","lag":3,"mac":"AP8="},)"
            R"("a_second":{"alpha":2,"mid":3,"zeta":1},"empty":{},)"
            R"("with_display":{"device":"d","lag":0,"has_display":false,"mac":""}})");

  EXPECT_EQ(base::WriteJson(base::Json{{"b", 1}, {"a", base::Json::array({1, 2})}}, 2),
            "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ]\n}");
  // Unordered documents come out in key order.
  EXPECT_EQ(base::WriteJson(nlohmann::json{{"b", 1}, {"a", "<"}}), R"({"a":"\u003c","b":1})");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"\n\t\x01", R"("\n\t\u0001")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFFutf8", "\"bad\xEF\xBF\xBDutf8\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::WriteJson(base::Json(c.in)), c.want);
  }
  // Keys follow the same rules.
  EXPECT_EQ(base::WriteJson(base::Json{{"<k\xFF>", 1}}), "{\"\\u003ck\xEF\xBF\xBD\\u003e\":1}");
}

TEST(JsonBytes, RoundTripAndErrors) {
  const std::string raw("\x00\x01\xfe\xff", 4);
  base::Json j = base::JsonBytes(raw);
  EXPECT_EQ(j.get<std::string>(), "AAH+/w==");
  auto back = base::BytesFromJson(j);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, raw);
  EXPECT_FALSE(base::BytesFromJson(base::Json(5)).ok());
  EXPECT_FALSE(base::BytesFromJson(base::Json("not base64!")).ok());
}

TEST(JsonParse, OrderAndErrors) {
  auto doc = base::ParseJson(R"({"z":1,"a":{"y":true,"b":null}})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(base::WriteJson(*doc), R"({"z":1,"a":{"y":true,"b":null}})");

  for (const std::string bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{} x"}) {
    auto r = base::ParseJson(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().rfind("json: parse error", 0), 0u) << r.error().message();
  }
}

TEST(JsonParse, TypedDecode) {
  auto peer = base::DecodeJson<Peer>(R"({"device":"mac","lag":7})");
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  EXPECT_EQ(peer->device, "mac");
  EXPECT_EQ(peer->lag, 7);

  for (const std::string bad : {R"({"device":"mac"})", R"({"device":1,"lag":7})", "[]", "{"}) {
    auto r = base::DecodeJson<Peer>(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().rfind("json: ", 0), 0u);
  }
  auto n = base::JsonAs<int>(base::Json("x"));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "json: type must be number, but is string");
}

}  // namespace
