#include "mesh/menubar/tests/fake_wm.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <thread>

namespace mesh::menubar {

namespace {
Display* D(void* p) { return static_cast<Display*>(p); }
}  // namespace

FakeWindowManager::FakeWindowManager() : dpy_(XOpenDisplay(nullptr)) {
  if (!dpy_) return;
  XSelectInput(D(dpy_), DefaultRootWindow(D(dpy_)),
               SubstructureRedirectMask | SubstructureNotifyMask);
}

FakeWindowManager::~FakeWindowManager() {
  if (dpy_) XCloseDisplay(D(dpy_));
}

unsigned long FakeWindowManager::AddClient(pid_t pid) {
  Display* dpy = D(dpy_);
  Window root = DefaultRootWindow(dpy);
  Window w = XCreateSimpleWindow(dpy, root, 0, 0, 10, 10, 0, 0, 0);
  unsigned long value = static_cast<unsigned long>(pid);
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&value), 1);
  clients_.push_back(w);
  XChangeProperty(dpy, root, XInternAtom(dpy, "_NET_CLIENT_LIST", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(clients_.data()),
                  static_cast<int>(clients_.size()));
  XSync(dpy, False);
  return w;
}

std::vector<unsigned long> FakeWindowManager::ActivationRequests() {
  Display* dpy = D(dpy_);
  Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  std::vector<unsigned long> asked;
  auto drain = [&] {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == active) {
        asked.push_back(ev.xclient.window);
      }
    }
  };
  for (int i = 0; i < 100 && asked.empty(); ++i) {
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  drain();  // requests for further windows were flushed together with the first
  return asked;
}

}  // namespace mesh::menubar
