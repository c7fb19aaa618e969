#include "screenshare/status_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace velbrook::screenshare {
namespace {

constexpr int kWidth = 320;
constexpr int kInset = 16;
constexpr int kSpacing = 8;
constexpr const char* kHeadline = "Velbrook Screen Share Companion";
constexpr const char* kCaption = "Waiting for Electron screen-share commands.";

XFontStruct* LoadFont(Display* d, const char* name) {
  XFontStruct* f = XLoadQueryFont(d, name);
  return f ? f : XLoadQueryFont(d, "fixed");
}

// Waits up to timeout for the window's next event of type; false when none came.
bool WaitFor(Display* d, Window w, int type, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    XEvent ev;
    if (XCheckTypedWindowEvent(d, w, type, &ev)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
    XEventsQueued(d, QueuedAfterReading);
  }
}

}  // namespace

struct StatusWindow::X {
  Display* display = nullptr;
  Window window = 0;
  GC gc = nullptr;
  XFontStruct* headline = nullptr;
  XFontStruct* caption = nullptr;

  ~X() {
    if (!display) return;
    if (headline) XFreeFont(display, headline);
    if (caption) XFreeFont(display, caption);
    if (gc) XFreeGC(display, gc);
    if (window) XDestroyWindow(display, window);
    XCloseDisplay(display);
  }

  void Draw() {
    const int screen = DefaultScreen(display);
    int y = kInset + headline->ascent;
    XSetForeground(display, gc, BlackPixel(display, screen));
    XSetFont(display, gc, headline->fid);
    XDrawString(display, window, gc, kInset, y, kHeadline,
                static_cast<int>(std::string(kHeadline).size()));
    y += headline->descent + kSpacing + caption->ascent;
    // The caption in the secondary style: grey.
    XColor grey, exact;
    if (XAllocNamedColor(display, DefaultColormap(display, screen), "gray45", &grey, &exact))
      XSetForeground(display, gc, grey.pixel);
    XSetFont(display, gc, caption->fid);
    XDrawString(display, window, gc, kInset, y, kCaption,
                static_cast<int>(std::string(kCaption).size()));
    XFlush(display);
  }
};

StatusWindow::StatusWindow(std::unique_ptr<X> x) : x_(std::move(x)) {}
StatusWindow::~StatusWindow() = default;

std::unique_ptr<StatusWindow> StatusWindow::Show() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  auto x = std::make_unique<X>();
  x->display = XOpenDisplay(name);
  if (!x->display) return nullptr;
  Display* d = x->display;
  const int screen = DefaultScreen(d);
  x->headline = LoadFont(d, "-*-helvetica-bold-r-normal--14-*-*-*-*-*-iso8859-1");
  x->caption = LoadFont(d, "-*-helvetica-medium-r-normal--11-*-*-*-*-*-iso8859-1");
  if (!x->headline || !x->caption) return nullptr;
  const int height = kInset + x->headline->ascent + x->headline->descent + kSpacing +
                     x->caption->ascent + x->caption->descent + kInset;
  x->window = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, kWidth, height, 0,
                                  BlackPixel(d, screen), WhitePixel(d, screen));
  XStoreName(d, x->window, kHeadline);
  XClassHint cls{const_cast<char*>("VelbrookScreenShareCompanion"),
                 const_cast<char*>("VelbrookScreenShareCompanion")};
  XSetClassHint(d, x->window, &cls);

  // No decorations (the hidden title bar), and off the task bar (the accessory app).
  struct {
    unsigned long flags, functions, decorations;
    long input_mode;
    unsigned long status;
  } motif{2, 0, 0, 0, 0};
  Atom motif_hints = XInternAtom(d, "_MOTIF_WM_HINTS", False);
  XChangeProperty(d, x->window, motif_hints, motif_hints, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&motif), 5);
  Atom skip = XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False);
  XChangeProperty(d, x->window, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&skip), 1);

  x->gc = XCreateGC(d, x->window, 0, nullptr);
  XSelectInput(d, x->window, ExposureMask | StructureNotifyMask);
  XMapWindow(d, x->window);
  XFlush(d);
  if (WaitFor(d, x->window, MapNotify, std::chrono::seconds(2))) x->Draw();
  // The app hides itself once its window is shown.
  XUnmapWindow(d, x->window);
  XSync(d, False);
  return std::unique_ptr<StatusWindow>(new StatusWindow(std::move(x)));
}

}  // namespace velbrook::screenshare
