// A program for the termination test: two exit hooks that print, then the main loop.
// With the argument "quit" the loop ends by itself instead, with "exit" through
// ExitAfterHooks with status 0.
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "base/mainloop.h"
#include "base/termination.h"

namespace {
void Print(std::string_view s) { (void)!::write(STDOUT_FILENO, s.data(), s.size()); }
}  // namespace

int main(int argc, char** argv) {
  base::TerminationSignals signals;
  base::MainLoop loop;
  loop.AddExitHook([] { Print("hook 1\n"); });
  loop.AddExitHook([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a second signal meanwhile
    Print("hook 2\n");
  });
  signals.Start(loop);
  const std::string_view arg = argc > 1 ? argv[1] : "";
  if (arg == "quit") loop.Quit();
  if (arg == "exit") loop.Post([&loop] { base::ExitAfterHooks(loop, 0); });
  Print("ready\n");
  loop.Run();
  return 3;
}
