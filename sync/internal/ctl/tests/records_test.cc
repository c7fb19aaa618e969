#include "sync/internal/ctl/records.h"

#include <gtest/gtest.h>

namespace velbrook::ctl {
namespace {

TEST(Records, RequestOmitsEmptyKeysAndKeepsOrder) {
  EXPECT_EQ(Encode(Request{}), R"({"op":""})");
  Request r;
  r.Op = "zuri-run";
  r.Path = "/a<b>&c";
  r.TimeoutMS = 600000;
  r.Argv = {"open", "x"};
  r.Stdin = std::string("\x00\xff", 2);
  r.Eof = true;
  r.Port = 3000;
  r.LocalPort = 3001;
  std::string line = Encode(r);
  EXPECT_EQ(line,
            R"({"op":"zuri-run","path":"/a\u003cb\u003e\u0026c","timeout_ms":600000,)"
            R"("argv":["open","x"],"stdin":"AP8=","eof":true,"port":3000,"local_port":3001})");
  auto back = DecodeRequest(line);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Path, r.Path);
  EXPECT_EQ(back->Stdin, r.Stdin);
  EXPECT_EQ(back->Argv, r.Argv);
  EXPECT_TRUE(back->Eof);
  EXPECT_EQ(back->LocalPort, 3001);
}

TEST(Records, ResponseDataTravelsAsRawText) {
  Response r;
  r.OK = true;
  r.Result = "timeout";
  r.Lag = 7;
  r.Data = "{ \"z\": 1.10,\n \"a\": null }";
  std::string line = Encode(r);
  EXPECT_EQ(line, R"({"ok":true,"result":"timeout","lag":7,"data":{"z":1.10,"a":null}})");
  auto back = DecodeResponse(line);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Data, R"({"z":1.10,"a":null})");
  EXPECT_EQ(back->Lag, 7u);

  EXPECT_EQ(Encode(Response{}), R"({"ok":false})");
  back = DecodeResponse(R"({"ok":true,"data":null})");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Data, "null");
}

TEST(Records, ExecEventAndDecodeErrors) {
  auto ev = DecodeExecEvent(R"({"event":"data","stream":2,"data":"aGk=","extra":[1]})");
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->Data, "hi");
  EXPECT_EQ(ev->Stream, 2u);
  ExecEvent exit;
  exit.Event = "exit";
  exit.Result = "ok";
  exit.ExitCode = 3;
  EXPECT_EQ(Encode(exit), R"({"event":"exit","result":"ok","exit_code":3})");

  for (std::string_view bad : {"[]", "not json", R"({"ok":"yes"})", R"({"ok":true,"data":})"}) {
    EXPECT_FALSE(DecodeResponse(bad).ok()) << bad;
  }
  EXPECT_FALSE(DecodeRequest(R"({"op":1})").ok());
  EXPECT_FALSE(DecodeExecEvent(R"({"event":"data","data":"!!"})").ok());
}

}  // namespace
}  // namespace velbrook::ctl
