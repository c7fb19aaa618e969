#include "sync/cmd/zuri/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/testing/tempdir.h"
#include "sync/internal/ctl/testing/fake_server.h"

namespace velbrook::zuri {
namespace {

using base::testing::TempDir;
using ctl::ExecEvent;
using ctl::Request;
using ctl::Response;
using ctl::testing::FakeServer;
using ctl::testing::Session;

struct Ran {
  int code = -1;
  std::string out, err;
};

class Zuri : public ::testing::Test {
 protected:
  Ran Cli(std::vector<std::string> args, std::vector<std::string> env = {},
          std::optional<std::string> input = std::nullopt) {
    base::Command cmd;
    cmd.program = ZURI_BIN;
    cmd.args = std::move(args);
    cmd.env = {"VELBROOK_SYNC_SOCKET=" + (dir_ / "s.sock"), "SSH_CONNECTION=", "ZURI_LOCAL="};
    cmd.env.insert(cmd.env.end(), env.begin(), env.end());
    cmd.dir = dir_.path();
    base::RunOptions opts;
    opts.input = std::move(input);
    auto out = base::Run(base::Context::Background(), cmd, opts);
    if (!out.ok()) return {-1, "", out.error().message()};
    return {out->status.code, out->out, out->err};
  }

  // A daemon of the given role that answers a remote run with exit_event after echoing
  // the standard input it received as data; forward requests get forward_data.
  void Serve(std::string role, std::string exit_event, std::string forward_data = "",
             bool forward_ok = true) {
    auto srv = FakeServer::Start(dir_ / "s.sock", [=](Session& s) {
      auto line = s.ReadLine();
      if (!line.ok()) return;
      auto req = ctl::DecodeRequest(*line);
      if (!req.ok()) return;
      Response resp;
      resp.OK = true;
      if (req->Op == "zuri-status") {
        resp.Data = R"({"self":{"device":"d1","role":")" + role + R"("},"peers":null})";
      } else if (req->Op.rfind("forward-", 0) == 0) {
        resp.OK = forward_ok;
        if (!forward_ok) resp.Error = "port in use";
        resp.Data = forward_data;
      } else if (req->Op == "where") {
        resp.Data = R"({"synced":false})";
      } else if (req->Op == "zuri-run") {
        std::string input;
        bool eof = req->Eof;
        while (!eof) {
          auto more = s.ReadLine();
          if (!more.ok()) return;
          auto r = ctl::DecodeRequest(*more);
          if (!r.ok()) return;
          input += r->Stdin;
          eof = r->Eof;
        }
        ExecEvent data;
        data.Event = "data";
        data.Stream = 1;
        data.Data = "got:" + input;
        s.Send(ctl::Encode(data));
        s.Send(exit_event);
        return;
      }
      s.Send(ctl::Encode(resp));
    });
    ASSERT_TRUE(srv.ok()) << srv.error().message();
    srv_ = std::move(srv).value();
  }

  std::vector<Request> Requests() { return srv_ ? srv_->Requests() : std::vector<Request>{}; }

  TempDir dir_;
  std::unique_ptr<FakeServer> srv_;
};

TEST_F(Zuri, UsageAndVersion) {
  std::string usage = UsageText();
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 8);
  EXPECT_EQ(usage.rfind("usage: zuri <command>\n", 0), 0u);
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{},
                                             {"bogus"},
                                             {"run"},
                                             {"where"},
                                             {"forward"},
                                             {"forward", "x"},
                                             {"forward", "start"}}) {
    Ran r = Cli(args);
    EXPECT_EQ(r.code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, usage);
  }
  Ran r = Cli({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "0.2.11+1fc7497\n");
}

TEST_F(Zuri, RunsLocallyOnTheLaptop) {
  struct Case {
    std::string name;
    bool serve;
    std::string role;
    std::vector<std::string> env;
    size_t requests;
  };
  const Case cases[] = {
      {"forced", true, "hub", {"ZURI_LOCAL=1"}, 0},
      {"laptop daemon", true, "zuri", {}, 1},
      {"no daemon, no remote session", false, "", {"ZURI_LOCAL=yes"}, 0},
  };
  for (const auto& c : cases) {
    if (c.serve) Serve(c.role, "");
    Ran r = Cli({"run", "sh", "-c", "echo local; exit 3"}, c.env);
    EXPECT_EQ(r.code, 3) << c.name << r.err;
    EXPECT_EQ(r.out, "local\n") << c.name;
    EXPECT_EQ(Requests().size(), c.requests) << c.name;
    if (c.requests == 1) {
      EXPECT_EQ(Requests()[0].Op, "zuri-status");
    }
    srv_.reset();
  }
  EXPECT_EQ(Cli({"run", "sh", "-c", "kill -9 $$"}, {"ZURI_LOCAL=1"}).code, 255);
  Ran r = Cli({"run", "no-such-program-here"}, {"ZURI_LOCAL=1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("zuri: ", 0), 0u);
}

TEST_F(Zuri, NoDaemonInARemoteSession) {
  Ran r = Cli({"run", "open", "x"}, {"SSH_CONNECTION=127.0.0.1 50000 127.0.0.1 22"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("zuri: sync daemon not running here: dial unix ", 0), 0u) << r.err;
  r = Cli({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("zuri: sync daemon not running here: ", 0), 0u) << r.err;
  r = Cli({"where", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("zuri: dial unix ", 0), 0u) << r.err;
}

TEST_F(Zuri, RemoteRunOutcomes) {
  struct Case {
    std::string exit_event;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {R"({"event":"exit","result":"ok","peer":"mac","exit_code":3})", 3, ""},
      {R"({"event":"exit","result":"ok","warning":"stale","error":"not allowed"})", 0,
       "zuri: warning: stale\nzuri: not allowed\n"},
      {R"({"event":"exit","result":"offline","message":"no laptop is connected"})", 75,
       "zuri: no laptop is connected\n"},
      {R"({"event":"exit","result":"timeout"})", 1, "zuri: timeout \n"},
      {R"({"event":"exit","result":"error","error":"boom"})", 1, "zuri: error boom\n"},
  };
  for (const auto& c : cases) {
    Serve("hub", c.exit_event);
    Ran r = Cli({"run", "pbcopy"}, {}, "clip");
    EXPECT_EQ(r.code, c.code) << c.exit_event;
    EXPECT_EQ(r.err, c.err) << c.exit_event;
    EXPECT_EQ(r.out, "got:clip") << c.exit_event;
    srv_.reset();
  }
}

TEST_F(Zuri, RemoteRunArguments) {
  std::ofstream(dir_ / "notes.txt") << "n";
  Serve("hub", R"({"event":"exit","result":"ok"})");
  Ran r = Cli({"run", "open", "notes.txt", "word", "./a/../b", "~/x", "/abs//y", "-R", ""});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "got:");  // /dev/null is not forwarded
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Op, "zuri-run");
  EXPECT_TRUE(reqs[1].Eof);
  EXPECT_EQ(reqs[1].Cwd, dir_.path());
  EXPECT_EQ(reqs[1].TimeoutMS, 600000);
  EXPECT_EQ(reqs[1].Argv, (std::vector<std::string>{"open", dir_ / "notes.txt", "word", dir_ / "b",
                                                    dir_ / "~/x", "/abs/y", "-R", ""}));
}

TEST_F(Zuri, StatusAndWhere) {
  Serve("hub", "");
  Ran r = Cli({"status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "{\n  \"self\": {\n    \"device\": \"d1\",\n    \"role\": \"hub\"\n  },\n"
            "  \"peers\": null\n}\n");
  r = Cli({"where", "f"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\n  \"synced\": false\n}\n");
  EXPECT_EQ(Requests().back().Path, dir_ / "f");
}

TEST_F(Zuri, Forwards) {
  for (const char* bad : {"0", "70000", "abc", "-5"}) {
    Ran r = Cli({"forward", "start", bad});
    EXPECT_EQ(r.code, 2) << bad;
    EXPECT_EQ(r.err, std::string("zuri: bad port ") + bad + "\n");
  }
  struct Case {
    std::vector<std::string> args;
    std::string data;
    bool ok;
    int code;
    std::string out, err;
    int64_t local_port;
  };
  const Case cases[] = {
      {{"forward", "start", "3000", "--local", "3001"},
       R"({"local":"127.0.0.1:3001","peer":"mac","port":3000,"result":"ok"})",
       true,
       0,
       "forwarding 127.0.0.1:3001 here to mac's 127.0.0.1:3000 (stop with: zuri forward stop "
       "3000)\n",
       "",
       3001},
      {{"forward", "start", "3000", "--local", "x", "other", "--local"},
       R"({"message":"no laptop is connected","result":"offline"})",
       true,
       75,
       "",
       "zuri: no laptop is connected\n",
       0},
      {{"forward", "start", "3000"}, "", false, 1, "", "zuri: port in use\n", 0},
      {{"forward", "stop", "3000"},
       R"({"stopped":false})",
       true,
       0,
       "no forward for port 3000\n",
       "",
       0},
      {{"forward", "stop", "3000", "--local", "9"},
       R"({"stopped":true})",
       true,
       0,
       "stopped forward of port 3000\n",
       "",
       9},
      {{"forward", "list"}, "null", true, 0, "null\n", "", 0},
  };
  for (const auto& c : cases) {
    Serve("hub", "", c.data, c.ok);
    Ran r = Cli(c.args);
    EXPECT_EQ(r.code, c.code) << c.data;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Op, "forward-" + c.args[1]);
    if (c.args[1] != "list") {
      EXPECT_EQ(reqs[0].Port, 3000u);
    }
    EXPECT_EQ(reqs[0].LocalPort, c.local_port);
    srv_.reset();
  }
  Ran r = Cli({"forward", "start", "3000"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("zuri: sync daemon not running here: ", 0), 0u);
}

}  // namespace
}  // namespace velbrook::zuri
