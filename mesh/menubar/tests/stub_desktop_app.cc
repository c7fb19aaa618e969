// The desktop app's stand-in for the desktop-control tests. It serves POST /quit and
// /focus on 127.0.0.1 with the secret check, may write the control file, and appends
// what happens to it ("ready", "quit", "focus", "term") to its events file, one a line.
//
//   stub-desktop-app --events FILE [--control FILE --secret S --file-secret S]
//                    [--quit-status 200] [--focus-status 200] [--ignore-term]
//                    [--exit-delay 100ms] [--spawn-child]
//
// --spawn-child starts a second instance of the same program as its child, with its
// events in FILE.child, and writes "child <pid>" to its own events.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/net.h"
#include "base/options.h"
#include "base/process.h"
#include "tunneld/http/http.h"

namespace {

std::mutex mu;
std::string events;

void Event(const std::string& what) {
  std::lock_guard lock(mu);
  std::ofstream(events, std::ios::app) << what << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string control, secret, file_secret;
  int64_t quit_status = 200, focus_status = 200;
  bool ignore_term = false, spawn_child = false;
  std::chrono::nanoseconds exit_delay;
  base::FlagSet flags("stub-desktop-app");
  flags.String(&events, "events", "", "events `file`");
  flags.String(&control, "control", "", "control `file` to write");
  flags.String(&secret, "secret", "s3cret", "secret the server expects");
  flags.String(&file_secret, "file-secret", "",
               "secret written to the control file (default: secret)");
  flags.Int(&quit_status, "quit-status", 200, "answer to /quit");
  flags.Int(&focus_status, "focus-status", 200, "answer to /focus");
  flags.Bool(&ignore_term, "ignore-term", false, "stay after SIGTERM");
  flags.Duration(&exit_delay, "exit-delay", std::chrono::milliseconds(100),
                 "exit this long after /quit or SIGTERM");
  flags.Bool(&spawn_child, "spawn-child", false, "start a child instance");
  if (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) return 2;

  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  std::thread([&] {
    int sig;
    while (sigwait(&term, &sig) == 0) {
      Event("term");
      if (!ignore_term) {
        std::this_thread::sleep_for(exit_delay);
        _exit(0);
      }
    }
  }).detach();

  auto listener = base::ListenTCP("127.0.0.1:0");
  if (!listener.ok()) return 1;
  const std::string& address = (*listener)->address();
  int port = std::stoi(address.substr(address.rfind(':') + 1));
  if (!control.empty()) {
    base::Json doc = {
        {"pid", getpid()}, {"port", port}, {"secret", file_secret.empty() ? secret : file_secret}};
    if (base::ReplaceFile(control, base::WriteJson(doc), 0600)) return 1;
  }
  std::unique_ptr<base::Process> child;
  if (spawn_child) {
    base::Command cmd;
    cmd.program = "/proc/self/exe";
    cmd.args = {"--events", events + ".child"};
    auto started = base::Process::Start(cmd);
    if (!started.ok()) return 1;
    child = std::move(*started);
    child->Release();
    Event("child " + std::to_string(child->pid()));
  }
  Event("ready");
  velbrook::http::Serve(velbrook::http::Accepting(**listener),
                        [&](const velbrook::http::Request& r) {
                          velbrook::http::Response out;
                          auto given = velbrook::http::Find(r.headers, "x-velbrook-desktop-secret");
                          if (r.method != "POST" || given != secret) {
                            out.status = 401;
                            Event("refused " + r.target);
                            return out;
                          }
                          if (r.target == "/quit") {
                            Event("quit");
                            out.status = static_cast<int>(quit_status);
                            if (quit_status == 200) {
                              std::thread([&] {
                                std::this_thread::sleep_for(exit_delay);
                                _exit(0);
                              }).detach();
                            }
                          } else if (r.target == "/focus") {
                            Event("focus");
                            out.status = static_cast<int>(focus_status);
                          } else {
                            out.status = 404;
                          }
                          return out;
                        });
  return 0;
}
