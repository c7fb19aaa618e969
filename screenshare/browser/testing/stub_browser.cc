// A stand-in for the browser in tests: records how it was started and opens one window, as
// the environment it inherits says.
//   VELBROOK_STUB_BROWSER_RECORD  a file that gets one JSON line per start:
//                                 {"pid":…,"cwd":"…","args":["…",…]}
//   VELBROOK_STUB_BROWSER_TITLE   the window's title; unset: a window without one
//   VELBROOK_STUB_BROWSER_PID     the window's _NET_WM_PID: a number, or "none"; unset: its own
//   VELBROOK_STUB_BROWSER_WINDOW  "none": no window at all
//   VELBROOK_STUB_BROWSER_DELAY_MS  how long to wait before the window is shown
// The window is 320×240 at (40,30), all red, of class "Chromium". The stub runs until it is
// signalled (SIGTERM ends it).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/json.h"

namespace {

const char* Env(const char* name) { return std::getenv(name); }

}  // namespace

int main(int argc, char** argv) {
  if (const char* record = Env("VELBROOK_STUB_BROWSER_RECORD")) {
    base::Json args = base::Json::array();
    for (int i = 1; i < argc; i++) args.push_back(argv[i]);
    std::error_code ec;
    base::Json line = {{"pid", static_cast<int64_t>(getpid())},
                       {"cwd", std::filesystem::current_path(ec).string()},
                       {"args", args}};
    std::ofstream(record, std::ios::app) << base::WriteJson(line) << "\n";
  }
  const char* window = Env("VELBROOK_STUB_BROWSER_WINDOW");
  if (window != nullptr && std::string(window) == "none") {
    for (;;) pause();
  }
  if (const char* delay = Env("VELBROOK_STUB_BROWSER_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(delay)));

  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "stub_browser: cannot open display\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  // A 24-bit true-colour screen (the tests' Xvfb): the pixel value is the colour.
  Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 40, 30, 320, 240, 0, 0, 0xff0000);
  if (const char* title = Env("VELBROOK_STUB_BROWSER_TITLE")) XStoreName(d, w, title);
  std::string instance = "chromium", klass = "Chromium";
  XClassHint hint{instance.data(), klass.data()};
  XSetClassHint(d, w, &hint);
  const char* pid_text = Env("VELBROOK_STUB_BROWSER_PID");
  if (pid_text == nullptr || std::string(pid_text) != "none") {
    long pid = pid_text != nullptr ? std::atol(pid_text) : static_cast<long>(getpid());
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
  }
  XMapWindow(d, w);
  XFlush(d);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
  }
}
