#include "sync/internal/ctl/rawjson.h"

#include <gtest/gtest.h>

namespace velbrook::ctl {
namespace {

TEST(RawJson, IndentKeepsOrderNumbersAndEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"({"b":1.50,"a":[1,2e3, -0.0],"c":{},"d":[]})",
       "{\n  \"b\": 1.50,\n  \"a\": [\n    1,\n    2e3,\n    -0.0\n  ],\n  \"c\": {},\n  \"d\": "
       "[]\n}"},
      {" 18446744073709551616 ", "18446744073709551616"},
      {"null", "null"},
      {R"({"x":{"y":"\u003c\n"}})", "{\n  \"x\": {\n    \"y\": \"\\u003c\\n\"\n  }\n}"},
  };
  for (const auto& c : cases) {
    auto got = IndentJson(c.in, "  ");
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(RawJson, CompactAndInvalidText) {
  auto got = CompactJson("{ \"a\" : [ 1 , true ] ,\n \"b\":\"x y\" }");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, R"({"a":[1,true],"b":"x y"})");
  for (std::string_view bad :
       {"", "{", "[1,]", "{\"a\"}", "01", "1.", "\"a\nb\"", "tru", "{} x", "\"\\q\"", "{1:2}"}) {
    EXPECT_FALSE(CompactJson(bad).ok()) << bad;
  }
}

TEST(RawJson, RawMember) {
  auto got = RawMember(R"({"ok":true,"data": {"z":1, "a":2} ,"x":0})", "data");
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, R"({"z":1, "a":2})");

  got = RawMember(R"({"data":null,"d\u0061ta":[3]})", "data");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(**got, "[3]");  // the last of repeated keys, escapes decoded

  got = RawMember(R"({"ok":true})", "data");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());

  EXPECT_FALSE(RawMember("[1]", "data").ok());
  EXPECT_FALSE(RawMember(R"({"data":})", "data").ok());
}

}  // namespace
}  // namespace velbrook::ctl
