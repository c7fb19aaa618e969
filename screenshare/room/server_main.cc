// velbrook-loopback-room: the loopback room server as a program.
//
//   velbrook-loopback-room -tokens <file> [-port N]
//
// Listens on 127.0.0.1 (port 0: any free port) and prints one JSON line per event on
// standard output, the first {"event":"listening","address":"127.0.0.1:<port>"}. Standard
// input takes control commands, one JSON object a line (see server.cc); each is answered
// with {"event":"control",...}. SIGTERM or SIGINT stops it with status 0.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/options.h"
#include "screenshare/room/server.h"

namespace {

std::mutex out_mu;

void Print(const base::Json& line) {
  std::lock_guard lock(out_mu);
  std::string text = base::WriteJson(line) + "\n";
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  namespace room = velbrook::room;
  base::FlagSet flags("velbrook-loopback-room");
  int64_t port = 0;
  std::string tokens_path;
  flags.Int(&port, "port", 0, "the `port` on 127.0.0.1 (0: any free port)");
  flags.String(&tokens_path, "tokens", "", "the token table, a JSON `file`");
  if (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) return 2;
  if (tokens_path.empty() || port < 0 || port > 65535) {
    std::cerr << "velbrook-loopback-room: -tokens is required and -port must be 0 to 65535\n";
    return 2;
  }
  auto text = base::ReadFile(tokens_path);
  auto tokens = text.ok() ? room::ParseTokenTable(*text) : text.error();
  if (!tokens.ok()) {
    std::cerr << "velbrook-loopback-room: " << tokens.error() << "\n";
    return 2;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  room::LoopbackServer::Config config;
  config.address = fmt::format("127.0.0.1:{}", port);
  config.tokens = std::move(tokens).value();
  config.record = Print;
  auto server = room::LoopbackServer::Start(std::move(config));
  if (!server.ok()) {
    std::cerr << "velbrook-loopback-room: " << server.error() << "\n";
    return 1;
  }
  Print({{"event", "listening"}, {"address", (*server)->address()}});

  // Control lines until end of input; the server keeps running after it.
  std::thread control([s = server->get()] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      auto cmd = base::ParseJson(line);
      base::Error err = cmd.ok() ? s->Control(*cmd) : cmd.error();
      base::Json reply = {{"event", "control"}, {"ok", !err}};
      if (cmd.ok() && cmd->is_object()) reply["cmd"] = cmd->value("cmd", base::Json());
      if (err) reply["error"] = err.message();
      Print(reply);
    }
  });
  control.detach();

  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  (*server)->Stop();
  Print({{"event", "stopped"}});
  return 0;
}
